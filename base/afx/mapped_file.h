// A whole file as one read-only block: memory-mapped where possible (files of 1 MiB and less are
// read into the heap: mapping and unmapping them costs more than their bytes), else read.
// Sizes are 64-bit; only regular files are read, so a FIFO or device cannot block or flood.
// A mapped file that shrinks while it is read does not kill the process: the pages past its
// new end read as zeros and Truncated() tells the reader its bytes were not what was opened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/afx/huge_page_buffer.h"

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
  int m_fd = -1;  // a copy of the mapped descriptor, for ReadMappedBytes
  int m_guardSlot = -1;
  std::vector<uint8_t> m_heap;
};

// Copies the n bytes at p, which lie in the mapping of a MappedFile that is open, into buffer by
// reading them from its file: the same bytes, without touching the mapping's pages (one fault and
// one page-table entry per 4 KiB, which cost more than a search through them). False, with
// buffer's contents unspecified, when p..p+n is not inside such a mapping or the read falls
// short (the file shrank, or the read failed).
bool ReadMappedBytes(const uint8_t* p, size_t n, uint8_t* buffer);

// A buffer of the thread's into which readers copy blocks of mapped files with ReadMappedBytes,
// so that searching them does not touch the mapping. Readers on one thread take turns with it:
// each checks that the buffer still holds the block it read last. (One per kind of reader: the
// walk's lead search and a JPEG's marker search run on a thread at the same time.)
class ThreadBlockBuffer {
 public:
  explicit ThreadBlockBuffer(size_t capacity) : m_pBytes(m_buffer.Reserve(capacity)) {}
  // Copies the n bytes at p (at most the capacity) for reader: the copy, or null where they are
  // no mapped file's bytes, the read falls short or there is no memory.
  const uint8_t* Read(const void* reader, const uint8_t* p, size_t n) {
    m_pHolder = nullptr;
    if (m_pBytes == nullptr || !ReadMappedBytes(p, n, m_pBytes)) return nullptr;
    m_pHolder = reader;
    return m_pBytes;
  }
  // Whether block, which reader read, is still here (not overwritten by another reader, and not
  // a buffer of another thread the reader read on before).
  bool Holds(const void* reader, const uint8_t* block) const {
    return block != nullptr && block == m_pBytes && m_pHolder == reader;
  }

 private:
  HugePageBuffer m_buffer;
  uint8_t* m_pBytes;
  const void* m_pHolder = nullptr;
};

// Where the n bytes at p lie inside the mapping of an open MappedFile: the descriptor it keeps
// (valid while it is open) and the offset of p in the file. False elsewhere.
bool FindMappedSource(const uint8_t* p, uint64_t n, int& fd, int64_t& offset);

// Hands the n bytes at p to use in order, a piece at a time. Where they lie in a MappedFile's
// mapping (and are more than a few pages), they are read from the file into a buffer of the
// thread's: a first touch of a mapped page costs a fault and a page-table entry (on some virtual
// machines several microseconds, one page at a time across threads), a read costs a copy.
// Where a read falls short (the file shrank), the rest is handed over in place.
void ForEachPiece(const uint8_t* p, uint64_t n,
                  const std::function<void(const uint8_t*, size_t)>& use);
