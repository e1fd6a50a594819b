// JPEG fixtures made with libjpeg's compressor, for the tests and the benchmarks.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

using Bytes = std::vector<uint8_t>;

enum class JpegColor { kRgb, kGrey, kCmyk, kFiveComponents };

struct JpegRecipe {
  int width = 16;
  int height = 16;
  JpegColor color = JpegColor::kRgb;
  bool subsample420 = true;  // else 4:4:4
  bool progressive = false;
  bool arithmetic = false;
  unsigned restartInterval = 0;  // in MCUs; 0: none
  int quality = 90;
  bool jfif = true;  // write the JFIF APP0 segment (an Exif photo has APP1 first)
  Bytes app1;        // payload of an APP1 segment written after the headers; empty: none
  // Sample c of pixel (x, y); the default is a smooth pattern.
  std::function<uint8_t(int x, int y, int c)> sample;
};

struct JpegFixture {
  Bytes bytes;
  int scans = 0;
};

// Throws std::runtime_error when the library refuses the recipe.
JpegFixture EncodeJpeg(const JpegRecipe& recipe);
// The default recipe at another size, and a recipe's bytes alone.
JpegRecipe Recipe(int width, int height);
Bytes Encode(const JpegRecipe& recipe);
// Start marker, quantisation and Huffman tables, end marker: no image.
Bytes EncodeJpegTablesOnly();
// An Exif APP1 payload whose TIFF data (little-endian, or big-endian) holds thumbnail as its
// JPEG interchange stream.
Bytes MakeExifPayload(const Bytes& thumbnail, bool bigEndian = false);
// A photo-like RGB sample: gradients with fine texture, so the entropy data is realistic.
uint8_t PhotoSample(int x, int y, int c);

// Edits of an encoded JPEG, for damaged and hostile variants.
constexpr size_t kNoSegment = static_cast<size_t>(-1);
// Offset of the first header segment with this marker code, walking the segments from the
// start marker; kNoSegment when the headers do not hold one.
size_t FindSegment(const Bytes& jpeg, uint8_t marker);
// The frame header rewritten to declare width × height.
Bytes WithDeclaredSize(Bytes jpeg, uint16_t width, uint16_t height);
// The last scan (its header and data) repeated so the file holds `extra` more scans.
Bytes WithLastScanRepeated(const Bytes& jpeg, int extra);
// The last scan dropped: its components keep no data.
Bytes WithoutLastScan(const Bytes& jpeg);
// A copy of the frame header inserted just before the end marker.
Bytes WithSecondFrameHeader(const Bytes& jpeg);

// A hand-assembled JPEG declaring width × height (three components, the first sampled 2×2)
// whose scan data ends after one byte: four blocks of a six-block MCU. Baseline, or the
// first (DC) scan of a progressive image. 145 bytes, the same with any library version.
Bytes HostileJpeg(uint16_t width, uint16_t height, bool progressive);
