// The bytes a run carves, and where they are a file's, the file they come from. Readers that
// can take a file's bytes with a read (the lead search, a JPEG's marker search, the digests) or
// have the kernel copy them (an image's file) do so instead of touching the mapping: a first
// touch of a mapped page costs a fault and a page-table entry (on some virtual machines several
// microseconds, one page at a time across threads), a read costs a copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "base/afx/huge_page_buffer.h"

struct InputView {
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  // A descriptor that holds data's bytes from fileOffset on, open while the view is used; -1
  // for bytes that are no file's (or a file's read into memory already).
  int fd = -1;
  int64_t fileOffset = 0;

  static InputView Memory(const void* bytes, uint64_t n) {
    return {static_cast<const uint8_t*>(bytes), n};
  }
  // Bytes [pos, pos + n) of this view (clamped to it), from the same file.
  InputView Part(uint64_t pos, uint64_t n) const;
  InputView From(uint64_t pos) const { return Part(pos, UINT64_MAX); }
  bool HasFile() const { return fd >= 0; }
  // Copies bytes [pos, pos + n) of the view from its file into buffer. False, with buffer's
  // contents unspecified, without a file, outside the view, or when the read falls short (the
  // file shrank, or the read failed).
  bool ReadFromFile(uint64_t pos, size_t n, uint8_t* buffer) const;
};

// A buffer of the thread's into which readers copy blocks of a view's file, so that searching
// them does not touch the mapping. Readers on one thread take turns with it: each checks that
// the buffer still holds the block it read last. (One per kind of reader: the walk's lead search
// and a JPEG's marker search run on a thread at the same time.)
class ThreadBlockBuffer {
 public:
  explicit ThreadBlockBuffer(size_t capacity) : m_pBytes(m_buffer.Reserve(capacity)) {}
  // Copies the n bytes at pos of view (at most the capacity) for reader: the copy, or null
  // where the view has no file, the read falls short or there is no memory.
  const uint8_t* Read(const void* reader, const InputView& view, uint64_t pos, size_t n) {
    m_pHolder = nullptr;
    if (m_pBytes == nullptr || !view.ReadFromFile(pos, n, m_pBytes)) return nullptr;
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

// Hands the view's bytes to use in order, a piece at a time: read from its file into a buffer
// of the thread's where it has one (and they are more than a few pages), in place otherwise or
// from where a read falls short (the file shrank).
void ForEachPiece(const InputView& bytes, const std::function<void(const uint8_t*, size_t)>& use);
// The same until use returns false: false then, true when every piece was used.
bool ForEachPieceWhile(const InputView& bytes,
                       const std::function<bool(const uint8_t*, size_t)>& use);
