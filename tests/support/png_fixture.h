// PNG fixtures built in code with libpng, and chunk surgery on the bytes they give.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/test_util.h"

struct PngShape {
  uint32_t width = 4;
  uint32_t height = 3;
  int colorType = 2;  // PNG_COLOR_TYPE_*
  int bitDepth = 8;
  bool interlaced = false;
  bool transparency = false;  // adds a tRNS chunk
  uint32_t noise = 0;         // non-zero: seeds random pixels instead of a smooth pattern
};

// Every colour type at every bit depth it allows, interlaced and not: 13 x 9 random pixels.
std::vector<PngShape> EveryPngVariant();
// "grey_alpha16_interlaced": for test names.
std::string PngShapeName(const PngShape& shape);
inline void PrintTo(const PngShape& shape, std::ostream* os) {
  *os << PngShapeName(shape);
}
inline bool IsGrey(const PngShape& shape) {
  return (shape.colorType & 2) == 0;  // no colour bit
}

// A whole, valid PNG of that shape with a deterministic picture.
Bytes MakePng(const PngShape& shape);
inline Bytes MakePng() {
  return MakePng(PngShape{});
}

// One chunk: length, type, data and a correct CRC.
Bytes PngChunk(const std::string& type, const Bytes& data);

// Where a chunk goes in InsertChunk: behind IHDR, or in front of IEND.
constexpr size_t kBehindIhdr = 8 + 25;
size_t InFrontOfIend(const Bytes& png);

Bytes InsertChunk(const Bytes& png, size_t at, const Bytes& chunk);

// The same PNG with other dimensions in IHDR (and IHDR's CRC made right again); the image data
// is left as it is.
Bytes WithDeclaredSize(Bytes png, uint32_t width, uint32_t height);

// A valid PNG of exactly size bytes (at least a small one's size plus 12): a private
// ancillary chunk in front of IEND takes up the difference; its data begins with inside.
Bytes MakePngOfSize(size_t size, const Bytes& inside = {});
