#include "commands/scan_list.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cstring>

#include "base/afx/cfilefind.h"
#include "output/paths.h"

namespace {

// Kernel views whose "files" are not data (and whose reading can hang or harm a device).
bool IsVirtualFileSystem(const char* folder) {
  struct statfs fs {};
  if (::statfs(folder, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEVPTS_SUPER_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

class Lister {
 public:
  Lister(std::optional<FolderIdentity> exclude, const StopToken* stop)
      : m_exclude(exclude), m_stop(stop) {}

  void WalkFolder(const char* folder) {
    CString pattern;
    pattern.Format("%s%c*.*", folder, kPathSep);
    CFileFind finder;
    bool more = finder.FindFile(pattern);
    if (!more && finder.GetLastError() != 0) {
      Skip(folder, std::strerror(finder.GetLastError()));
    }
    while (more && !StopRequested(m_stop)) {
      more = finder.FindNextFile();
      if (finder.IsDots()) continue;
      CString path;
      path.Format("%s%c%s", folder, kPathSep, finder.GetFileName().c_str());
      if (finder.IsDirectory()) {
        if (IsVirtualFileSystem(path)) {
          Skip(path, "a kernel file system, not walked");
        } else if (!m_exclude || !IsSameFolder(path, *m_exclude)) {
          WalkFolder(path);
        }
        continue;
      }
      struct stat st {};
      const uint64_t size =
          ::stat(path, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
      entries.push_back({path, size, {}, false});
    }
  }

  std::vector<ScanEntry> entries;

 private:
  void Skip(const char* path, std::string reason) {
    entries.push_back({CString(path), 0, std::move(reason), false});
  }

  std::optional<FolderIdentity> m_exclude;
  const StopToken* m_stop;
};

}  // namespace

bool IsSameFolder(const char* path, const FolderIdentity& identity) {
  struct stat st {};
  return ::stat(path, &st) == 0 && st.st_dev == identity.dev && st.st_ino == identity.ino;
}

std::vector<ScanEntry> ListScanOrder(const char* folder, std::optional<FolderIdentity> exclude,
                                     const StopToken* stop) {
  Lister lister(exclude, stop);
  lister.WalkFolder(folder);
  return std::move(lister.entries);
}
