// The pixels a JPEG's frame header declares, for the differential targets: inputs declaring
// more than they afford are left to fuzz_measure_jpeg, because their reference decodes (which
// read every byte and decode the library's filler) cost what the fast paths avoid, and would
// only slow the search.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint64_t kMaxDifferentialPixels = uint64_t{1} << 26;  // 8192 × 8192

// 0 when the header does not read.
uint64_t DeclaredPixels(const uint8_t* data, size_t size);
