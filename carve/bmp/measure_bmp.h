// BMP measurement: a plausibility test of the two headers, taking the declared size as the
// length. Reads at most the first 54 bytes, at any alignment; allocates nothing.
#pragma once

#include <cstdint>

// The most bytes MeasureBmp reads: the file header and the info header.
constexpr int32_t kBmpHeadersBytes = 54;

// The check a refused bitmap failed, in the order they are made.
enum class BmpRefusal : uint8_t {
  kNone,             // accepted
  kShortFileHeader,  // fewer than 14 bytes
  kFileSize,         // bfSize beyond the bytes remaining
  kPixelOffset,      // pixels start behind a full 256-entry palette
  kShortInfoHeader,  // fewer than 40 bytes behind the file header
  kBitDepth,         // not 4, 8, 16, 24 or 32 bits a pixel
  kInfoHeaderSize,   // an info header other than the 40-byte one
  kPlanes,           // planes other than 1
};

// True when data holds a plausible bitmap. length receives bfSize as soon as the size check
// passes (also on a later refusal); width and height only on success. why (when given) receives
// the check that refused it, kNone on success.
bool MeasureBmp(const uint8_t* data, int32_t remaining, uint32_t& length, int32_t& width,
                int32_t& height, BmpRefusal* why = nullptr);
