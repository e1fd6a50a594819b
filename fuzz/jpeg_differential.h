// The differential JPEG fuzz targets: JPEG measurement as every scan runs it against a reference
// way of decoding (the library's filler decoded, every entropy-coded byte read) must give, on any
// input, the same verdict, length, size and refusal reason. Inputs declaring more pixels than
// the reference decodes afford are left to fuzz_measure_jpeg: the reference pays for them what
// the fast paths avoid, and would only slow the search.
#pragma once

#include <cstddef>
#include <cstdint>

class CxImage;

constexpr uint64_t kMaxDifferentialPixels = uint64_t{1} << 26;  // 8192 × 8192

// The pixels a JPEG's frame header declares; 0 when the header does not read.
uint64_t DeclaredPixels(const uint8_t* data, size_t size);

// Measures data both ways (reference sets the reference up) and aborts where they differ, or
// where either keeps pixels or the reference stepped over any entropy-coded data.
void CompareWithReference(const uint8_t* data, size_t size, void (*reference)(CxImage& image));
