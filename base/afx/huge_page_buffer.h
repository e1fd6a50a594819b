// A buffer a thread fills again and again, on huge pages where the system gives them. A fresh
// 4 KiB page costs a fault and a zeroing when first touched (on some virtual machines several
// microseconds, and one page at a time across all threads); a buffer kept and reused, on 2 MiB
// pages, costs that once per 2 MiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class HugePageBuffer {
 public:
  // At least size bytes, their contents unspecified (the last call's, where it reuses them);
  // null when the memory cannot be had. The bytes stay until the next call or destruction.
  uint8_t* Reserve(size_t size);
  // Gives the memory back when it holds more than keep bytes.
  void Trim(size_t keep);
  size_t capacity() const { return m_nCapacity; }

 private:
  struct Free {
    void operator()(uint8_t* p) const;
  };
  std::unique_ptr<uint8_t, Free> m_pBytes;
  size_t m_nCapacity = 0;
};
