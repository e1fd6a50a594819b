// Byte counts are 64-bit in the walk; the measuring routines take 32-bit counts. A count too
// large for a routine is cut to its range: it can still measure every image that fits.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

inline int32_t ClampToInt32(uint64_t n) {
  return static_cast<int32_t>(std::min<uint64_t>(n, std::numeric_limits<int32_t>::max()));
}

inline uint32_t ClampToUint32(uint64_t n) {
  return static_cast<uint32_t>(std::min<uint64_t>(n, std::numeric_limits<uint32_t>::max()));
}
