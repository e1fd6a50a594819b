#include "commands/folder_scan.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <string>

#include "base/afx/cfilefind.h"
#include "base/afx/mapped_file.h"
#include "carve/carve_buffer.h"
#include "carve/counters.h"
#include "output/paths.h"

std::atomic<int32_t> g_bStopScan{0};

FolderScan::FolderScan(StatusSink& sink, CString base)
    : m_sink(sink), m_base(std::move(base)), m_imagesFolder(JoinPath(m_base, ImagesSuffix())) {}

FolderScanResult FolderScan::Run(const CString& folder) {
  OutputFolder base;
  struct stat st {};
  const std::string unusable = "cannot write to the output folder '" + m_imagesFolder.str() + "': ";
  if (!base.Open(m_base, &m_error) || !m_out.OpenInside(base, "Images", &m_error)) {
    m_error = unusable + m_error;
    return FolderScanResult::kOutputUnusable;
  }
  if (::fstat(m_out.fd(), &st) != 0 || ::faccessat(m_out.fd(), ".", W_OK | X_OK, 0) != 0) {
    m_error = unusable + std::strerror(errno);
    m_out = OutputFolder();
    return FolderScanResult::kOutputUnusable;
  }
  m_outDev = st.st_dev;
  m_outIno = st.st_ino;
  if (IsOutputFolder(folder)) return FolderScanResult::kIsOutputFolder;
  if (!ContinueNumberingAfterExisting(m_imagesFolder)) {
    m_error = NumbersUsedUpText(m_imagesFolder);
    return FolderScanResult::kOutputUnusable;
  }
  WalkFolder(folder);
  return FolderScanResult::kDone;
}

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

}  // namespace

bool FolderScan::IsOutputFolder(const char* folder) const {
  struct stat st {};
  return m_out.IsOpen() && ::stat(folder, &st) == 0 && st.st_dev == m_outDev &&
         st.st_ino == m_outIno;
}

bool FolderScan::WalkFolder(const char* folder) {
  CString pattern;
  pattern.Format("%s%c*.*", folder, kPathSep);
  CFileFind finder;
  bool more = finder.FindFile(pattern);
  if (!more && finder.GetLastError() != 0) {
    ++m_stats.skipped;
    m_sink.FileSkipped(folder, std::strerror(finder.GetLastError()));
  }
  while (more && g_bStopScan.load() == 0) {
    more = finder.FindNextFile();
    if (finder.IsDots()) continue;
    CString path;
    path.Format("%s%c%s", folder, kPathSep, finder.GetFileName().c_str());
    if (finder.IsDirectory()) {
      if (IsVirtualFileSystem(path)) {
        ++m_stats.skipped;
        m_sink.FileSkipped(path, "a kernel file system, not walked");
      } else if (!IsOutputFolder(path)) {
        WalkFolder(path);
      }
      continue;
    }
    CarveFile(path);
  }
  finder.Close();
  return true;
}

void FolderScan::CarveFile(const char* path) {
  CString status;
  status.Format("正在扫描文件 %s", path);
  m_sink.SetStatus(status);

  MappedFile file;
  std::string error;
  if (!file.Open(path, &error)) {
    ++m_stats.skipped;
    m_sink.FileSkipped(path, error);
    return;
  }
  const uint64_t size = file.size();
  UnwrittenImages failures(m_sink, m_imagesFolder, m_stats.notWritten);
  if (size > 0) CarveBuffer(file.data(), size, m_out, &failures, m_options);
  const bool truncated = file.Truncated();
  file.Close();
  if (truncated) {
    ++m_stats.skipped;
    m_sink.FileSkipped(path, "shrank while it was read; images near its end may hold zeros");
    m_sink.SetStatus(FormatCountLine());
    return;
  }
  ++m_stats.files;
  m_stats.bytes += size;
  m_sink.FileCarved(path, size);
  m_sink.SetStatus(FormatCountLine());
}
