#include "output/save_bytes.h"

#include <unistd.h>

#include "base/afx/cfile.h"

bool SaveBytes(const uint8_t* data, uint64_t length, CString path) {
  if (length == 0) return false;
  CFile file;
  if (!file.Open(path, CFile::modeCreate | CFile::modeWrite)) return false;
  try {
    file.Write(data, length);
  } catch (const CFileException&) {
    file.Close();
    ::unlink(path);
    return false;
  }
  file.Close();
  return true;
}
