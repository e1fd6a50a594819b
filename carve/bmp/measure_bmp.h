// BMP measurement: a plausibility test of the two headers, taking the declared size as the
// length. Reads at most the first 54 bytes, at any alignment; allocates nothing.
#pragma once

#include <cstdint>

// The most bytes MeasureBmp reads: the file header and the info header.
constexpr int32_t kBmpHeadersBytes = 54;

// True when data holds a plausible bitmap. length receives bfSize as soon as the size check
// passes (also on a later refusal); width and height only on success.
bool MeasureBmp(const uint8_t* data, int32_t remaining, uint32_t& length, int32_t& width,
                int32_t& height);
