#include "commands/file_scan.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/afx/mapped_file.h"
#include "carve/carve_buffer.h"
#include "carve/counters.h"
#include "output/paths.h"

namespace {

// One mkdir per level, an existing folder simply used; then checked, so that a name taken by a
// file is reported instead of every image write failing unseen.
bool MakeFolder(const CString& path, std::string* error) {
  if (CreateFolder(path)) return true;
  *error = "cannot create folder '" + path.str() + "': " + std::strerror(errno);
  return false;
}

}  // namespace

FileScanOutcome ScanSingleFile(StatusSink& sink, const CString& path, const CString& base) {
  FileScanOutcome out;
  sink.SetStatus("正在扫描文件....");

  MappedFile file;
  if (!file.Open(path, &out.error)) {
    sink.FileSkipped(path, out.error);
    sink.SetStatus("错误：打开不了文件");
    return out;
  }
  out.opened = true;
  out.bytes = file.size();
  ResetImageCounts();

  out.sourceName = FileNameOf(path);
  const CString folder = JoinPath(JoinPath(base, kPathSepStr), out.sourceName);
  out.imagesFolder = JoinPath(folder, ImagesSuffix());
  out.folderReady = MakeFolder(folder, &out.error) && MakeFolder(out.imagesFolder, &out.error);
  if (out.folderReady) {
    // Number after what an earlier run left, so nothing is overwritten.
    ContinueNumberingAfterExisting(out.imagesFolder);
    if (out.bytes > 0) CarveBuffer(file.data(), out.bytes, out.imagesFolder);
    sink.FileCarved(path, out.bytes);
  }
  file.Close();
  sink.SetStatus(FormatCountLine());
  return out;
}
