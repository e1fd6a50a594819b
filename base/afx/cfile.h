// CFile: an open file with the class library's calling conventions. Open reports failure by
// its result; a failed Write throws CFileException, as the callers expect of the library.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

class CFileException : public std::runtime_error {
 public:
  CFileException(std::string path, int err);
  const std::string& path() const { return m_path; }
  int error() const { return m_err; }

 private:
  std::string m_path;
  int m_err;
};

class CFile {
 public:
  enum OpenFlags : unsigned { modeRead = 0x0000, modeWrite = 0x0001, modeCreate = 0x1000 };

  CFile() = default;
  CFile(const CFile&) = delete;
  CFile& operator=(const CFile&) = delete;
  ~CFile();

  // FALSE, without throwing, when the file cannot be opened. modeCreate truncates.
  bool Open(const char* path, unsigned flags);
  uint64_t GetLength() const;
  // Bytes read; fewer than asked at the end of the file or on error.
  uint32_t Read(void* buffer, uint32_t count);
  // All bytes or CFileException.
  void Write(const void* buffer, uint64_t count);
  uint64_t SeekToEnd();
  void Close();

 private:
  int m_fd = -1;
  std::string m_path;
};
