// Bitmaps of every header, depth and compression, written in code as Windows and OS/2 writers
// lay them out, and a reader of our own that decodes them again from the bytes alone.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/test_util.h"

// Compression values of the info header.
enum BmpCompression : uint32_t {
  kBiRgb = 0,
  kBiRle8 = 1,
  kBiRle4 = 2,
  kBiBitFields = 3,
  kBiJpeg = 4,
  kBiPng = 5,
  kBiAlphaBitFields = 6,
};

struct BmpShape {
  uint32_t headerSize = 40;  // 12, 16, 40, 52, 56, 64, 108 or 124
  uint16_t bits = 24;        // 0 for JPEG and PNG pixel data
  uint32_t compression = kBiRgb;
  int32_t width = 7;
  int32_t height = 5;          // negative: rows stored top-down
  uint32_t colorsUsed = 0;     // palette entries written for 8 bits and fewer; 0: all of them
  uint32_t profileBytes = 0;   // a V5 header's colour profile, stored behind the pixels
  bool linkedProfile = false;  // that profile a linked one (PROFILE_LINKED): a file's name
  uint32_t padding = 0;        // bytes a writer left behind everything, counted in the file size
  bool declareSize = true;     // false: bfSize 0
};

// "h40_8bit_rle8_bottomup_padded": for test names.
std::string BmpShapeName(const BmpShape& shape);
inline void PrintTo(const BmpShape& shape, std::ostream* os) {
  *os << BmpShapeName(shape);
}

// The sample each pixel holds: a palette index for 8 bits and fewer, else the pixel's bits.
// Rows of runs and of changing values, so run-length data has runs and literal stretches.
uint64_t BmpSample(const BmpShape& shape, int x, int y);

// The whole file of that shape.
Bytes MakeBmpOf(const BmpShape& shape);

// Every header size with every bit depth it stores as rows, and with every compression it
// names, then the layouts writers vary: top-down rows, short palettes, a profile (embedded, or
// a linked one's file name) behind the pixels, padding behind everything, and no declared size.
std::vector<BmpShape> EveryBmpVariant();

// What the dialog's checks accept, as they read: the 40-byte header, 4 to 32 bits, the pixels
// within a full palette of the headers, whatever the compression field says.
bool DialogAcceptsBmp(const BmpShape& shape);

struct DecodedBmp {
  int32_t width = 0;
  int32_t height = 0;             // rows, top first
  std::vector<uint64_t> samples;  // width × height, row by row from the top; empty for
                                  // JPEG and PNG pixel data
  Bytes embedded;                 // JPEG and PNG pixel data as stored
};

// Decodes bytes as a bitmap: headers of every size, rows, run-length data expanded (every run
// inside the image, ending at its end-of-bitmap code), JPEG or PNG pixel data cut out. Reads only
// inside bytes; nothing, with why, where the bytes do not hold the whole bitmap.
std::optional<DecodedBmp> DecodeBmp(const Bytes& bytes, std::string* why);
