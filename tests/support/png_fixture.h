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

// A PNG assembled from its parts, every chunk's checksum right: what each case changes is the
// one thing odd about it.
struct PngParts {
  uint32_t width = 5;
  uint32_t height = 4;
  uint8_t depth = 8;
  uint8_t colorType = 2;
  bool interlaced = false;
  uint32_t paletteEntries = 0;  // PLTE
  Bytes trns = {};              // tRNS data; empty: none
  bool trnsAfterIdat = false;
  uint8_t filter = 0;          // of the second row; the others use filter 0
  bool everyFilter = false;    // instead: row k has filter k mod 5
  int rawDelta = 0;            // bytes added to (or taken off) the inflated image data
  size_t idatSplit = 0;        // non-zero: the stream in IDAT chunks of this many bytes
  int windowBits = 15;         // the compressor's window
  int declaredWindowBits = 0;  // non-zero: the header declares this window instead
  Bytes streamTail = {};       // bytes behind the zlib stream, in its last IDAT chunk
  bool adlerWrong = false;
  bool emptyIdatAround = false;  // empty IDAT chunks in front of and behind the data
  size_t period = 1000;          // of the samples
};

Bytes BuildPng(const PngParts& p);
// A zlib stream of raw at the best compression with that window.
Bytes Deflate(const Bytes& raw, int windowBits);
