/*
 * Holds the program directory and the last source name, builds paths under that directory, and
 * writes a byte range by opening the path's folder and replacing the named file there.
 */
#include "gui/dialog/program_paths.h"

#include "output/file_writer.h"
#include "output/output_folder.h"
#include "output/paths.h"

CString g_strProgramDir;
CString g_strSourceName;

CString MakeProgramPath(const CString& name) {
  return g_strProgramDir + kPathSepStr + name;
}

CString MakeProgramPath(const CString& folder, const CString& name) {
  return g_strProgramDir + kPathSepStr + folder + kPathSepStr + name;
}

bool SaveBytes(const uint8_t* data, uint64_t length, CString path) {
  if (length == 0) return false;
  OutputFolder folder;
  if (!folder.Open(FolderOf(path), nullptr)) return false;
  return ReplaceFile(folder, FileNameOf(path), data, length) == 0;
}
