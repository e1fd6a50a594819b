#include "commands/folder_scan.h"

#include <sys/stat.h>

#include <string>

#include "app/afx/cfilefind.h"
#include "app/afx/mapped_file.h"
#include "app/output/paths.h"
#include "carve/carve_buffer.h"
#include "carve/counters.h"

std::atomic<int32_t> g_bStopScan{0};

FolderScan::FolderScan(StatusSink& sink, CString base)
    : m_sink(sink), m_imagesFolder(JoinPath(base, ImagesSuffix())) {}

bool FolderScan::Run(const CString& folder) {
  ::mkdir(m_imagesFolder, 0777);  // one level; an existing folder is simply used
  struct stat st {};
  m_haveOut = ::stat(m_imagesFolder, &st) == 0;
  if (m_haveOut) {
    m_outDev = st.st_dev;
    m_outIno = st.st_ino;
  }
  if (IsOutputFolder(folder)) return false;
  ContinueNumberingAfterExisting(m_imagesFolder);
  WalkFolder(folder);
  return true;
}

bool FolderScan::IsOutputFolder(const char* folder) const {
  struct stat st {};
  return m_haveOut && ::stat(folder, &st) == 0 && st.st_dev == m_outDev && st.st_ino == m_outIno;
}

bool FolderScan::WalkFolder(const char* folder) {
  CString pattern;
  pattern.Format("%s%c*.*", folder, kPathSep);
  CFileFind finder;
  bool more = finder.FindFile(pattern);
  while (more && g_bStopScan.load() == 0) {
    more = finder.FindNextFile();
    if (finder.IsDots()) continue;
    CString path;
    path.Format("%s%c%s", folder, kPathSep, finder.GetFileName().c_str());
    if (finder.IsDirectory()) {
      if (!IsOutputFolder(path)) WalkFolder(path);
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
  if (size > 0) CarveBuffer(file.data(), size, m_imagesFolder);
  file.Close();
  ++m_stats.files;
  m_stats.bytes += size;
  m_sink.FileCarved(path, size);
  m_sink.SetStatus(FormatCountLine());
}
