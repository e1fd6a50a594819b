/*
 * Splits path into folder and name, opens that folder, and replaces the file through ReplaceFile;
 * any failure gives false with no reason.
 */
#include "output/save_bytes.h"

#include "output/file_writer.h"
#include "output/output_folder.h"
#include "output/paths.h"

bool SaveBytes(const uint8_t* data, uint64_t length, CString path) {
  if (length == 0) return false;
  OutputFolder folder;
  if (!folder.Open(FolderOf(path), nullptr)) return false;
  return ReplaceFile(folder, FileNameOf(path), data, length) == 0;
}
