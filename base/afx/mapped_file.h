// A whole file as one read-only block: memory-mapped where possible (files of 1 MiB and less are
// read into the heap: mapping and unmapping them costs more than their bytes), else read.
// Sizes are 64-bit; only regular files are read, so a FIFO or device cannot block or flood.
// A mapped file that shrinks while it is read does not kill the process: the pages past its
// new end read as zeros and Truncated() tells the reader its bytes were not what was opened.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/afx/input_view.h"

// Whether a path whose last part is a symbolic link is read through it. What a report names
// (its images, the report itself) is refused as a link: a link there could lead a reader with
// more rights than its maker to any file it may read.
enum class FileLinks { kFollow, kRefuse };

// Why a file of this mode is not read as a regular file ("is a FIFO, not a regular file"); empty
// for a regular file.
std::string NotRegularFileReason(mode_t mode);

// Opens path for reading when it is a regular file, never blocking (a FIFO's open would wait for
// a writer). With kRefuse, a link or anything but a regular file is refused before it is opened
// (a device's open may act) and again on the descriptor (the name may be replaced meanwhile).
// The descriptor, its stat in *st; or -1 with the reason in *error ("is a symbolic link", "is a
// socket, not a regular file", the failing call's error text).
int OpenRegularFile(const char* path, FileLinks links, struct stat* st, std::string* error);

class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() { Close(); }

  // False with a reason in *error when the file cannot be opened or read. links: as
  // OpenRegularFile takes them.
  bool Open(const char* path, std::string* error, FileLinks links = FileLinks::kFollow);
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
