/*
 * Keeps one allocation aligned to 2 MiB and reuses it for every request that fits. It is replaced
 * only when a larger size is asked for, or dropped by Trim.
 */
#include "base/afx/huge_page_buffer.h"

#include <sys/mman.h>

#include <cstdlib>

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

}  // namespace

void HugePageBuffer::Free::operator()(uint8_t* p) const {
  std::free(p);
}

uint8_t* HugePageBuffer::Reserve(size_t size) {
  // Any size up to the current capacity gets the same bytes back.
  if (size <= m_nCapacity && m_pBytes != nullptr) return m_pBytes.get();
  m_pBytes.reset();
  m_nCapacity = 0;
  // Keeps the round-up below from overflowing.
  if (size > SIZE_MAX - kHugePage) return nullptr;
  // E.g. 3 MiB rounds up to 4 MiB, a multiple of the alignment.
  const size_t rounded = (size + kHugePage - 1) / kHugePage * kHugePage;  // aligned_alloc's rule
  auto* p =
      static_cast<uint8_t*>(std::aligned_alloc(kHugePage, rounded == 0 ? kHugePage : rounded));
  if (p == nullptr) return nullptr;
  ::madvise(p, rounded, MADV_HUGEPAGE);  // a request: where refused, ordinary pages serve
  m_pBytes.reset(p);
  // A request for 0 bytes still gets one whole 2 MiB block.
  m_nCapacity = rounded == 0 ? kHugePage : rounded;
  return p;
}

void HugePageBuffer::Trim(size_t keep) {
  if (m_nCapacity > keep) {
    m_pBytes.reset();
    m_nCapacity = 0;
  }
}
