// What one module resource holds, tested once at its first byte: the image it begins with and
// how many of its bytes to save, and the file header that turns the bytes of a bitmap resource
// (a DIB without its file header) into a .bmp file.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "base/bytes/image_kind.h"

struct ResourceImage {
  ImageKind kind = IMAGE_NONE;
  uint64_t saveLength = 0;  // bytes from the resource's start; never more than its size
  int32_t width = 0;
  int32_t height = 0;
};

// Detects and measures once, at the first byte. A PNG whose end is found is saved whole (spare
// bytes behind it included); JPEG, BMP and GIF at their measured length.
ResourceImage ClassifyResource(const uint8_t* data, uint32_t size);

inline constexpr uint32_t kBitmapFileHeaderSize = 14;

// Where the pixels of a DIB start, counted from the start of the .bmp file: the file header,
// the information header, the colour table and, for a 40-byte header with bit-field
// compression, its masks. Nothing when the DIB's headers do not fit in its size.
std::optional<uint32_t> BitmapPixelOffset(const uint8_t* dib, uint32_t size);
// "BM", 14 + size, two zero words, BitmapPixelOffset; nothing when that has none.
std::optional<std::array<uint8_t, kBitmapFileHeaderSize>> MakeBitmapFileHeader(const uint8_t* dib,
                                                                               uint32_t size);
