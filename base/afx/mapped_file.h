// A whole file as one read-only block: memory-mapped where possible (files of 1 MiB and less are
// read into the heap: mapping and unmapping them costs more than their bytes), else read.
// Sizes are 64-bit; only regular files are read, so a FIFO or device cannot block or flood.
// A mapped file that shrinks while it is read does not kill the process: the pages past its
// new end read as zeros and Truncated() tells the reader its bytes were not what was opened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/afx/input_view.h"

class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() { Close(); }

  // False with a reason in *error when the file cannot be opened or read.
  bool Open(const char* path, std::string* error);
  // Maps size bytes of a descriptor already open for reading (a device named as evidence, a
  // temporary copy), guarded as above; the descriptor may be closed afterwards. No heap
  // fallback: false with mmap's reason, and the caller chooses what to do instead.
  bool MapDescriptor(int fd, uint64_t size, std::string* error);
  void Close();

  const uint8_t* data() const { return m_data; }
  uint64_t size() const { return m_size; }
  // The bytes, with the file they are mapped from (none for bytes read into memory).
  InputView view() const { return {m_data, m_size, m_fd, 0}; }
  // The file's modification time when it was opened, in nanoseconds since 1970.
  int64_t modifiedNs() const { return m_modifiedNs; }
  // True once a read met a page the file no longer has.
  bool Truncated() const;
  // Where the first page a read found missing begins (the bytes from there on may read as
  // zeros); size() while none was.
  uint64_t MissingFrom() const;

 private:
  const uint8_t* m_data = nullptr;
  uint64_t m_size = 0;
  int64_t m_modifiedNs = 0;
  void* m_map = nullptr;
  int m_fd = -1;  // a copy of the mapped descriptor, for readers of view()
  int m_guardSlot = -1;
  std::vector<uint8_t> m_heap;
};
