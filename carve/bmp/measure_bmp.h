// BMP measurement under each rule set. The dialog's: a plausibility test of the two headers,
// taking the declared size as the length (at most the first 54 bytes read). The complete rules':
// every header Windows and OS/2 wrote, its palette, masks, pixel data and colour profile placed,
// and the length measured from them. Both read at any alignment and allocate nothing.
#pragma once

#include <cstdint>
#include <optional>

#include "base/bytes/chain_memo.h"

// The most bytes MeasureBmp reads: the file header and the info header.
constexpr int32_t kBmpHeadersBytes = 54;
// The most bytes ReadBmpLayout reads: the file header and the largest info header (V5).
constexpr int32_t kBmpLayoutHeadBytes = 14 + 124;

// The check a refused bitmap failed, in the order they are made.
enum class BmpRefusal : uint8_t {
  kNone,                // accepted
  kShortFileHeader,     // fewer than 14 bytes
  kFileSize,            // bfSize beyond the bytes remaining
  kPixelOffset,         // pixels start behind a full 256-entry palette
  kShortInfoHeader,     // fewer bytes than the info header behind the file header
  kBitDepth,            // not 4, 8, 16, 24 or 32 bits a pixel
  kInfoHeaderSize,      // an info header other than the 40-byte one
  kPlanes,              // planes other than 1
  kPixelsPastFileSize,  // the declared size cannot hold the headers and the pixel data
  // The complete rules' own.
  kHeaderKind,            // an info header size no writer uses
  kEncoding,              // bit depth and compression that no decoder reads together
  kDimensions,            // no width, or no height
  kPixelOffsetInHeaders,  // the pixel data would start inside the headers or masks
  kPixelsPastEnd,         // no declared size, and the structure runs past the bytes remaining
  kRleNoEnd,              // run-length data without its end-of-bitmap code
  kEmbeddedNotAnImage,    // JPEG or PNG pixel data that its own measurement refuses
};

// The dialog's rules. True when data holds a plausible bitmap whose declared size (when not 0)
// holds its headers and pixel data. length receives bfSize as soon as the size check passes
// (also on a later refusal); width and height only on success. why (when given) receives the
// check that refused it, kNone on success.
bool MeasureBmp(const uint8_t* data, int32_t remaining, uint32_t& length, int32_t& width,
                int32_t& height, BmpRefusal* why = nullptr);

// How a bitmap stores its pixels.
enum class BmpPixels : uint8_t { kRows, kRle8, kRle4, kJpeg, kPng };

// Where a bitmap's parts lie, offsets from its first byte.
struct BmpLayout {
  uint32_t declared = 0;  // bfSize: the file's length, 0 where the writer left it out
  uint64_t limit = 0;     // the bytes the structure may use: declared, else the bytes remaining
  uint64_t remaining = 0;
  uint32_t pixelOffset = 0;
  BmpPixels pixels = BmpPixels::kRows;
  uint64_t rowsEnd = 0;       // kRows: the end of the last row
  uint64_t structureEnd = 0;  // headers, masks, palette and profile, the pixel data aside
  int32_t width = 0;          // as stored (an OS/2 1.x header's 16-bit fields widened)
  int32_t height = 0;
  // What a decoder of the rows needs besides.
  uint16_t bits = 0;
  uint64_t paletteOffset = 0;  // behind the headers and masks
  uint32_t paletteEntries = 0;
  uint8_t paletteEntryBytes = 4;  // 3 behind an OS/2 1.x core header
  // kRows of 16 and 32 bits: red, green, blue and alpha (0: none); bit fields where the header
  // or the masks behind it give them, else 5-5-5 and 8-8-8.
  uint32_t masks[4] = {0, 0, 0, 0};
};

// The complete rules, from the headers alone (at most kBmpLayoutHeadBytes, never more than
// remaining): false, with why, when they refuse the bitmap. Most "BM" in other data fails here,
// on the header size.
bool ReadBmpLayout(const uint8_t* data, uint64_t remaining, BmpLayout& layout, BmpRefusal* why);

// One past the end-of-bitmap code of the run-length data at the layout's pixel offset, read no
// further than its limit; nothing when the data ends first.
std::optional<uint64_t> FindBmpRleEnd(const uint8_t* data, const BmpLayout& layout);

// The same, for a bitmap at offset of a buffer that ends where its remaining bytes end, with a
// memory of the run-length walks over that buffer (one per run-length kind): back-to-back
// headers whose data runs on to the end then walk those bytes about once, not once each. steps
// counts the codes stepped over.
std::optional<uint64_t> FindBmpRleEnd(const uint8_t* data, const BmpLayout& layout, uint64_t offset,
                                      ChainMemo& memo, uint64_t& steps);

// The bitmap's length once its pixel data is known to end at pixelEnd: the declared size when
// everything lies inside it (what a writer padded behind is kept), else the structure's end when
// none was declared. False, with why, when the parts do not fit.
bool PlaceBmpPixels(const BmpLayout& layout, uint64_t pixelEnd, uint64_t& length, BmpRefusal* why);

// An icon's or cursor's bitmap image (an info header first, no file header; its height counts
// the mask's rows too) read as the bitmap file of its colour rows: the file header to put in
// front of it, the height to write over its own, and the layout of that file.
struct IconBitmap {
  static constexpr uint32_t kFileHeaderBytes = 14;
  static constexpr uint32_t kHeightField = 8;  // in the image, where colourHeight goes
  uint8_t fileHeader[kFileHeaderBytes] = {};
  int32_t colourHeight = 0;
  BmpLayout layout;
};
// Nothing where the complete rules refuse that bitmap, or its colour rows do not lie inside the
// image (size bytes). Reads at most the image's info header.
std::optional<IconBitmap> ReadIconBitmap(const uint8_t* image, uint32_t size);
