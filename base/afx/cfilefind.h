// CFileFind: folder enumeration in the file system's own order. FindNextFile makes the next
// entry current and returns TRUE only when yet another entry follows it.
#pragma once

#include <dirent.h>

#include <string>

class CFileFind {
 public:
  CFileFind() = default;
  CFileFind(const CFileFind&) = delete;
  CFileFind& operator=(const CFileFind&) = delete;
  ~CFileFind() { Close(); }

  // pattern is "<folder><sep>*.*" or "<folder><sep>*" (everything in the folder) or a folder.
  // TRUE when the folder has at least one entry; no entry is current yet.
  bool FindFile(const char* pattern);
  bool FindNextFile();
  bool IsDots() const;
  // A real directory; a symbolic link to one is not, so the walk cannot loop.
  bool IsDirectory() const;
  std::string GetFileName() const { return m_current; }
  // errno of a FindFile that failed, else 0.
  int GetLastError() const { return m_error; }
  void Close();

 private:
  bool ReadAhead();

  DIR* m_dir = nullptr;
  std::string m_folder;
  std::string m_current;
  unsigned char m_currentType = DT_UNKNOWN;
  std::string m_next;
  unsigned char m_nextType = DT_UNKNOWN;
  bool m_hasNext = false;
  int m_error = 0;
};
