// A tally per image kind, held by row of kImageFormats and iterated in that order. The kinds'
// values have gaps (IMAGE_NONE sits among them), so an array indexed by value is one element
// short; every per-kind count goes through this type instead.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <type_traits>

#include "base/bytes/image_kind.h"

namespace kind_counts_detail {
template <typename T>
struct Plain {
  using type = T;
};
template <typename U>
struct Plain<std::atomic<U>> {
  using type = U;
};
}  // namespace kind_counts_detail

template <typename T>
class KindCounts {
 public:
  using Value = typename kind_counts_detail::Plain<T>::type;

  // kind's tally; null for IMAGE_NONE and any value that is no kind.
  T* find(int32_t kind) {
    const int row = FormatRow(kind);
    return row < 0 ? nullptr : &m_rows[static_cast<size_t>(row)];
  }
  const T* find(int32_t kind) const {
    const int row = FormatRow(kind);
    return row < 0 ? nullptr : &m_rows[static_cast<size_t>(row)];
  }
  // kind's count; 0 for a value that is no kind.
  Value operator[](int32_t kind) const {
    const T* tally = find(kind);
    return tally ? Value(*tally) : Value{};
  }
  // Adds n to kind's count; a value that is no kind is counted nowhere.
  void Add(int32_t kind, Value n = 1) {
    if (T* tally = find(kind)) *tally += n;
  }
  void Clear() {
    for (T& tally : m_rows) tally = Value{};
  }

  // By row of kImageFormats: the order every surface shows them in.
  T& row(size_t r) { return m_rows[r]; }
  const T& row(size_t r) const { return m_rows[r]; }
  static constexpr size_t size() { return kImageKindCount; }
  auto begin() { return m_rows.begin(); }
  auto end() { return m_rows.end(); }
  auto begin() const { return m_rows.begin(); }
  auto end() const { return m_rows.end(); }

 private:
  std::array<T, kImageKindCount> m_rows{};
};
