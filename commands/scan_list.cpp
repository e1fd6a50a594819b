/*
 * Lists, before any byte is read, the entries a folder scan will carve, as ScanEntry records in
 * depth-first pre-order. ListScanOrder builds a Lister and walks the folder with CFileFind,
 * recursing into subfolders unless statfs puts them on a kernel file system or their device and
 * inode match the excluded folder. Every other entry is stat'ed through its links: a target that
 * is no regular file becomes a noted entry. With a ListedFiles, a file already met under another
 * path is also noted. A folder that cannot be opened becomes a skipped entry, and the stop token
 * is checked before each directory entry.
 */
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
  // If statfs fails, the folder is treated as an ordinary one, so the walk itself reports why it
  // cannot be opened.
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

// Why an entry that is no regular file is not read, or "" for one that is read (or fails as a
// read would).
const char* NotReadReason(mode_t mode) {
  // stat follows links, so a folder seen here is one the finder reached through a link and did not
  // report as a folder.
  if (S_ISDIR(mode)) return "a link to a folder, not followed";
  if (S_ISFIFO(mode)) return "a FIFO, not read (name it to carve what it delivers)";
  if (S_ISSOCK(mode)) return "a socket, not read";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device, not read (name it to carve it)";
  return "";
}

class Lister {
 public:
  Lister(std::optional<FolderIdentity> exclude, const StopToken* stop, ListedFiles* listed)
      : m_exclude(exclude), m_stop(stop), m_listed(listed) {}

  void WalkFolder(const char* folder) {
    CString pattern;
    pattern.Format("%s%c*.*", folder, kPathSep);
    CFileFind finder;
    bool more = finder.FindFile(pattern);
    // An empty folder also makes FindFile return false, but without an error, so only a real
    // failure becomes a skipped entry.
    if (!more && finder.GetLastError() != 0) {
      Skip(folder, std::strerror(finder.GetLastError()));
    }
    while (more && !StopRequested(m_stop)) {
      // FindNextFile moves to the entry handled below and returns false when that entry is the
      // last one, so the last entry is still handled before the loop ends.
      more = finder.FindNextFile();
      if (finder.IsDots()) continue;
      CString path;
      path.Format("%s%c%s", folder, kPathSep, finder.GetFileName().c_str());
      if (finder.IsDirectory()) {
        if (IsVirtualFileSystem(path)) {
          Note(path, "a kernel file system, not walked");
        } else if (m_exclude && IsSameFolder(path, *m_exclude)) {
          Note(path, "the output folder, not walked");
        } else {
          WalkFolder(path);
        }
        continue;
      }
      // What a link leads to decides; one that leads nowhere fails when opened, as it should.
      struct stat st {};
      if (::stat(path, &st) != 0) {
        // With an empty reason and size 0 this is listed as a file, so the later open fails and
        // reports why.
        entries.push_back({path, 0, {}, false});
        continue;
      }
      if (const char* why = NotReadReason(st.st_mode); *why != '\0') {
        Note(path, why);
        continue;
      }
      if (m_listed != nullptr) {
        if (const std::string* first = m_listed->Seen(st.st_dev, st.st_ino, path.str())) {
          Note(path, SameFileText(*first));
          continue;
        }
      }
      entries.push_back({path, static_cast<uint64_t>(st.st_size), {}, false});
    }
  }

  std::vector<ScanEntry> entries;

 private:
  void Skip(const char* path, std::string reason) {
    entries.push_back({CString(path), 0, std::move(reason), false});
  }
  void Note(const char* path, std::string reason) {
    entries.push_back({CString(path), 0, std::move(reason), false, true});
  }

  std::optional<FolderIdentity> m_exclude;
  const StopToken* m_stop;
  ListedFiles* m_listed;
};

}  // namespace

const std::string* ListedFiles::Seen(dev_t dev, ino_t ino, const std::string& path) {
  // try_emplace leaves an existing path in place, so the first path met stays recorded. Map nodes
  // never move, so the returned pointer stays valid as long as this ListedFiles exists.
  const auto [at, added] = m_first.try_emplace({dev, ino}, path);
  return added ? nullptr : &at->second;
}

std::string SameFileText(const std::string& first) {
  return "the same file as " + first + ", carved once";
}

bool IsSameFolder(const char* path, const FolderIdentity& identity) {
  struct stat st {};
  return ::stat(path, &st) == 0 && st.st_dev == identity.dev && st.st_ino == identity.ino;
}

std::vector<ScanEntry> ListScanOrder(const char* folder, std::optional<FolderIdentity> exclude,
                                     const StopToken* stop, ListedFiles* listed) {
  Lister lister(exclude, stop, listed);
  lister.WalkFolder(folder);
  return std::move(lister.entries);
}
