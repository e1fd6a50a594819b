#include "carve/png/fast_verify_png.h"

#include <libdeflate.h>

#include <cstring>

#include "base/bytes/byte_reader.h"
#include "carve/png/image_data.h"
#include "carve/png/verify_png.h"

namespace {

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr uint32_t kIhdrLength = 13;
constexpr uint32_t kMaxChunkLength = 0x7FFFFFFF;
constexpr uint32_t kMaxAncillaryChunks = 500;
constexpr uint32_t kMaxPaletteEntries = 256;

constexpr uint32_t Type(const char (&name)[5]) {
  return uint32_t{static_cast<uint8_t>(name[0])} << 24 |
         uint32_t{static_cast<uint8_t>(name[1])} << 16 |
         uint32_t{static_cast<uint8_t>(name[2])} << 8 | uint32_t{static_cast<uint8_t>(name[3])};
}

constexpr uint32_t kIHDR = Type("IHDR");
constexpr uint32_t kPLTE = Type("PLTE");
constexpr uint32_t kIDAT = Type("IDAT");
constexpr uint32_t kIEND = Type("IEND");
constexpr uint32_t kTRNS = Type("tRNS");
// Animation chunks, which Debian's libpng (with the APNG patch) checks strictly.
constexpr uint32_t kACTL = Type("acTL");
constexpr uint32_t kFCTL = Type("fcTL");
constexpr uint32_t kFDAT = Type("fdAT");

constexpr uint8_t kGrey = 0;
constexpr uint8_t kRgb = 2;
constexpr uint8_t kPalette = 3;
constexpr uint8_t kGreyAlpha = 4;
constexpr uint8_t kRgbAlpha = 6;

bool IsLetter(uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool IsAncillary(const uint8_t* type) {
  return (type[0] & 0x20) != 0;
}

struct Header {
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t depth = 0;
  uint8_t colorType = 0;
  bool interlaced = false;
};

// The IHDR fields libpng checks (png_check_IHDR), within verification's limits.
bool ReadHeader(const uint8_t* d, Header& h) {
  h.width = LoadBe32(d);
  h.height = LoadBe32(d + 4);
  h.depth = d[8];
  h.colorType = d[9];
  h.interlaced = d[12] == 1;
  if (h.width == 0 || h.height == 0 || h.width > kPngMaxWidth || h.height > kPngMaxHeight) {
    return false;
  }
  if (d[10] != 0 || d[11] != 0 || d[12] > 1) return false;  // compression, filter, interlace
  const bool wide = h.depth == 8 || h.depth == 16;
  switch (h.colorType) {
    case kGrey:
      return h.depth == 1 || h.depth == 2 || h.depth == 4 || wide;
    case kPalette:
      return h.depth == 1 || h.depth == 2 || h.depth == 4 || h.depth == 8;
    case kRgb:
    case kGreyAlpha:
    case kRgbAlpha:
      return wide;
    default:
      return false;
  }
}

uint32_t Channels(uint8_t colorType) {
  switch (colorType) {
    case kRgb:
      return 3;
    case kGreyAlpha:
      return 2;
    case kRgbAlpha:
      return 4;
    default:
      return 1;
  }
}

// At least the bytes of one row once expanded (png_set_expand), which verification bounds: a
// tRNS chunk may add an alpha channel, so any is counted as one.
uint64_t ExpandedRowBytes(const Header& h, bool transparency) {
  const uint64_t channels = h.colorType == kPalette  ? 3 + transparency
                            : (h.colorType & 4) != 0 ? Channels(h.colorType)
                                                     : Channels(h.colorType) + transparency;
  return uint64_t{h.width} * channels * (h.depth == 16 ? 2 : 1);
}

// The longest IDAT chunk libpng reads without stopping (png_check_chunk_length): its chunk
// limit, or more where the image's rows need it.
uint64_t IdatLimit(const Header& h) {
  uint64_t rowFactor = uint64_t{h.width} * Channels(h.colorType) * (h.depth > 8 ? 2 : 1) + 1 +
                       (h.interlaced ? 6 : 0);
  uint64_t limit = h.height > 0xFFFFFFFFu / rowFactor ? kMaxChunkLength : h.height * rowFactor;
  rowFactor = rowFactor > 32566 ? 32566 : rowFactor;
  limit += 6 + 5 * (limit / rowFactor + 1);
  if (limit > kMaxChunkLength) limit = kMaxChunkLength;
  return limit < kPngMaxChunkBytes ? kPngMaxChunkBytes : limit;
}

// Where the walk found the parts the decode needs.
struct Layout {
  Header header;
  size_t firstIdat = 0;  // offset of the first IDAT chunk; 0: none
  bool transparency = false;
};

// The chunks from IHDR to IEND, each checked as libpng would check it on its way to the image
// data and behind it; false where libpng would stop, warn, or where the walk cannot be sure.
bool WalkChunks(const uint8_t* data, size_t size, Layout& out) {
  Header& header = out.header;
  uint32_t paletteEntries = 0;
  bool seenPalette = false;
  bool seenIdat = false;
  bool idatDone = false;
  uint32_t ancillary = 0;
  size_t at = sizeof kSignature;
  for (bool first = true;; first = false) {
    if (size - at < 12) return false;
    const uint32_t length = LoadBe32(data + at);
    const uint8_t* type = data + at + 4;
    if (length > kMaxChunkLength || length > size - at - 12) return false;
    for (int i = 0; i < 4; ++i) {
      if (!IsLetter(type[i])) return false;
    }
    const uint8_t* body = type + 4;
    const uint32_t name = LoadBe32(type);
    // libpng stops on a bad checksum of a critical chunk and warns about an ancillary one.
    if (libdeflate_crc32(0, type, length + 4) != LoadBe32(body + length)) return false;
    if (name != kIDAT && length > kPngMaxChunkBytes) return false;
    if (first != (name == kIHDR)) return false;
    if (seenIdat && name != kIDAT) idatDone = true;

    if (name == kIHDR) {
      if (length != kIhdrLength || !ReadHeader(body, header)) return false;
    } else if (name == kPLTE) {
      // Required before the image data of a palette image, optional (a suggestion) in a colour
      // one; a grey image's is ignored with a warning, as is one that holds more entries than
      // the depth can index.
      const uint32_t limit = header.colorType == kPalette ? 1u << header.depth : kMaxPaletteEntries;
      if ((header.colorType & 2) == 0 || seenPalette || seenIdat || length == 0 ||
          length % 3 != 0 || length / 3 > limit) {
        return false;
      }
      seenPalette = true;
      paletteEntries = length / 3;
    } else if (name == kIDAT) {
      if (idatDone || (header.colorType == kPalette && !seenPalette)) return false;
      if (length > IdatLimit(header)) return false;
      if (!seenIdat) out.firstIdat = at;
      seenIdat = true;
    } else if (name == kIEND) {
      if (length != 0 || !seenIdat || at + 12 != size) return false;
      return true;
    } else if (IsAncillary(type) && name != kACTL && name != kFCTL && name != kFDAT &&
               ++ancillary <= kMaxAncillaryChunks) {
      // Skipped, or read with at most a warning; only where tRNS stands, and that it fits the
      // image, matters here (it may add an alpha channel).
      if (name == kTRNS) {
        const bool fits = header.colorType == kPalette ? seenPalette && length <= paletteEntries
                          : header.colorType == kGrey  ? length == 2
                          : header.colorType == kRgb   ? length == 6
                                                       : false;
        if (seenIdat || out.transparency || length == 0 || !fits) return false;
        out.transparency = true;
      }
    } else {
      return false;  // a critical chunk libpng does not know, or one it may check strictly
    }
    at += 12 + size_t{length};
  }
}

// The signature, then the chunks.
bool Walk(const uint8_t* data, size_t size, Layout& layout) {
  return size >= sizeof kSignature + 12 + kIhdrLength &&
         std::memcmp(data, kSignature, sizeof kSignature) == 0 && WalkChunks(data, size, layout);
}

}  // namespace

std::optional<PngRefusal> FastVerifyPng(const uint8_t* data, size_t size, RuleSet set) {
  Layout layout;
  if (!Walk(data, size, layout)) return std::nullopt;
  const Header& h = layout.header;
  if (ExpandedRowBytes(h, layout.transparency) * h.height > kPngMaxImageBytes) {
    return std::nullopt;  // libpng's path refuses it before any image data is read
  }
  const PngRowLayout rows =
      RowLayoutOf(h.width, h.height, Channels(h.colorType) * h.depth, h.interlaced);
  if (!InflatesToRows({data, size, layout.firstIdat}, rows)) return std::nullopt;
  // Expanded, a grey image has one or two channels, never three or four.
  const bool grey = (h.colorType & 2) == 0;
  return grey && set == RuleSet::kDialog ? PngRefusal::kColourType : PngRefusal::kNone;
}

std::optional<PngChunkWalk> WalkPngChunks(const uint8_t* data, size_t size) {
  Layout layout;
  if (!Walk(data, size, layout)) return std::nullopt;
  const Header& h = layout.header;
  PngChunkWalk walk;
  walk.width = h.width;
  walk.height = h.height;
  walk.depth = h.depth;
  walk.colorType = h.colorType;
  walk.channels = static_cast<uint8_t>(Channels(h.colorType));
  walk.interlaced = h.interlaced;
  walk.transparency = layout.transparency;
  walk.firstIdat = layout.firstIdat;
  return walk;
}
