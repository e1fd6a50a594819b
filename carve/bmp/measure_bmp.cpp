#include "carve/bmp/measure_bmp.h"

#include <algorithm>

#include "base/bytes/byte_reader.h"

namespace {

constexpr int32_t kFileHeaderSize = 14;
constexpr int32_t kInfoHeaderSize = 40;
static_assert(kFileHeaderSize + kInfoHeaderSize == kBmpHeadersBytes);
// 14 + 40 + a full 256-entry palette: where an ordinary 8-bit bitmap's pixels start.
constexpr uint32_t kMaxPixelOffset = 1078;

// Field offsets from the candidate's first byte.
constexpr uint32_t kBfSize = 2;
constexpr uint32_t kBfOffBits = 10;
constexpr uint32_t kBiSize = 14;
constexpr uint32_t kBiWidth = 18;
constexpr uint32_t kBiHeight = 22;
constexpr uint32_t kBiPlanes = 26;
constexpr uint32_t kBiBitCount = 28;
constexpr uint32_t kBiCompression = 30;
constexpr uint32_t kBiSizeImage = 34;
constexpr uint32_t kBiClrUsed = 46;
// Bit-field masks: behind a 40-byte header, or its V2 to V5 successors' own fields there.
constexpr uint32_t kBitFieldMasks = 54;
// An OS/2 1.x core header's 16-bit fields.
constexpr uint32_t kBcWidth = 18;
constexpr uint32_t kBcHeight = 20;
constexpr uint32_t kBcPlanes = 22;
constexpr uint32_t kBcBitCount = 24;
// A V5 header's colour space and profile, the profile's offset counted from the info header.
constexpr uint32_t kBV5CsType = 70;
constexpr uint32_t kBV5ProfileData = 126;
constexpr uint32_t kBV5ProfileSize = 130;
constexpr uint32_t kProfileEmbedded = 0x4D424544;  // 'MBED'
constexpr uint32_t kProfileLinked = 0x4C494E4B;    // 'LINK'

// Info header sizes: OS/2 1.x core, OS/2 2.x short and full, Windows 3 and V2 to V5.
constexpr uint32_t kCoreHeader = 12;
constexpr uint32_t kOs2ShortHeader = 16;
constexpr uint32_t kV2Header = 52;
constexpr uint32_t kOs2Header = 64;
constexpr uint32_t kV5Header = 124;

enum Compression : uint32_t {
  kRgb = 0,
  kRle8 = 1,
  kRle4 = 2,
  kBitFields = 3,  // OS/2 2.x: Huffman 1D
  kJpeg = 4,       // OS/2 2.x: RLE24
  kPng = 5,
  kAlphaBitFields = 6,
};

bool IsAcceptedBitCount(uint16_t bits) {
  return bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

bool Refuse(BmpRefusal reason, BmpRefusal* why) {
  if (why != nullptr) *why = reason;
  return false;
}

// Where rows padded to 4 bytes end when they start at offset; nothing when that does not fit
// 64 bits.
std::optional<uint64_t> RowsEnd(uint64_t offset, uint32_t width, uint32_t bits, uint32_t rows) {
  const uint64_t stride = (uint64_t{width} * bits + 31) / 32 * 4;
  uint64_t bytes = 0;
  uint64_t end = 0;
  if (__builtin_mul_overflow(stride, uint64_t{rows}, &bytes) ||
      __builtin_add_overflow(offset, bytes, &end)) {
    return std::nullopt;
  }
  return end;
}

uint32_t Magnitude(int32_t v) {
  return v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
}

// Where the dialog's bitmap ends by its own headers: the two headers, and the rows (or for a
// compressed one the image size it declares) from the pixel offset on.
uint64_t DialogStructureEnd(const uint8_t* data) {
  const uint32_t compression = LoadLe32(data + kBiCompression);
  const uint64_t offset = LoadLe32(data + kBfOffBits);
  std::optional<uint64_t> pixelsEnd = offset + LoadLe32(data + kBiSizeImage);
  if (compression == kRgb || compression == kBitFields) {
    pixelsEnd = RowsEnd(offset, Magnitude(static_cast<int32_t>(LoadLe32(data + kBiWidth))),
                        LoadLe16(data + kBiBitCount),
                        Magnitude(static_cast<int32_t>(LoadLe32(data + kBiHeight))));
  }
  if (!pixelsEnd) return UINT64_MAX;
  return std::max<uint64_t>(kBmpHeadersBytes, *pixelsEnd);
}

bool IsKnownHeaderSize(uint32_t size) {
  switch (size) {
    case kCoreHeader:
    case kOs2ShortHeader:
    case 40:
    case kV2Header:
    case 56:
    case kOs2Header:
    case 108:
    case kV5Header:
      return true;
    default:
      return false;
  }
}

bool IsRowDepth(uint16_t bits, bool os2) {
  switch (bits) {
    case 1:
    case 2:
    case 4:
    case 8:
    case 16:
    case 24:
    case 32:
      return true;
    case 64:
      return !os2;  // Windows' 64-bit pixels have no OS/2 form
    default:
      return false;
  }
}

// How the pixels are stored, and the bytes of masks behind a 40-byte header; false when no
// decoder reads this bit depth with this compression (OS/2's Huffman and RLE24 included).
bool ReadEncoding(uint32_t headerSize, uint32_t compression, uint16_t bits, BmpPixels& pixels,
                  uint32_t& maskBytes) {
  const bool os2 =
      headerSize == kCoreHeader || headerSize == kOs2ShortHeader || headerSize == kOs2Header;
  const bool infoOnly = headerSize == 40;
  maskBytes = 0;
  pixels = BmpPixels::kRows;
  switch (compression) {
    case kRgb:
      return IsRowDepth(bits, os2);
    case kRle8:
      pixels = BmpPixels::kRle8;
      return bits == 8;
    case kRle4:
      pixels = BmpPixels::kRle4;
      return bits == 4;
    case kBitFields:
    case kAlphaBitFields:
      if (os2 || (bits != 16 && bits != 32)) return false;
      if (infoOnly) maskBytes = compression == kBitFields ? 12 : 16;
      return true;
    case kJpeg:
    case kPng:
      pixels = compression == kJpeg ? BmpPixels::kJpeg : BmpPixels::kPng;
      return !os2;
    default:
      return false;
  }
}

}  // namespace

bool MeasureBmp(const uint8_t* data, int32_t remaining, uint32_t& length, int32_t& width,
                int32_t& height, BmpRefusal* why) {
  if (remaining < kFileHeaderSize) return Refuse(BmpRefusal::kShortFileHeader, why);
  const uint32_t bfSize = LoadLe32(data + kBfSize);
  if (bfSize > static_cast<uint32_t>(remaining)) return Refuse(BmpRefusal::kFileSize, why);
  length = bfSize;
  if (LoadLe32(data + kBfOffBits) > kMaxPixelOffset) return Refuse(BmpRefusal::kPixelOffset, why);
  if (remaining - kFileHeaderSize < kInfoHeaderSize) {
    return Refuse(BmpRefusal::kShortInfoHeader, why);
  }
  if (!IsAcceptedBitCount(LoadLe16(data + kBiBitCount))) return Refuse(BmpRefusal::kBitDepth, why);
  if (LoadLe32(data + kBiSize) != static_cast<uint32_t>(kInfoHeaderSize)) {
    return Refuse(BmpRefusal::kInfoHeaderSize, why);
  }
  if (LoadLe16(data + kBiPlanes) != 1) return Refuse(BmpRefusal::kPlanes, why);
  // A declared size short of the bitmap's own pixels would be written as a file with no image
  // in it. 0 declares nothing and is the walk's to step over.
  if (bfSize != 0 && DialogStructureEnd(data) > bfSize) {
    return Refuse(BmpRefusal::kPixelsPastFileSize, why);
  }
  width = static_cast<int32_t>(LoadLe32(data + kBiWidth));
  height = static_cast<int32_t>(LoadLe32(data + kBiHeight));
  if (why != nullptr) *why = BmpRefusal::kNone;
  return true;
}

bool ReadBmpLayout(const uint8_t* data, uint64_t remaining, BmpLayout& layout, BmpRefusal* why) {
  if (remaining < kFileHeaderSize) return Refuse(BmpRefusal::kShortFileHeader, why);
  if (remaining < kBiSize + 4) return Refuse(BmpRefusal::kShortInfoHeader, why);
  const uint32_t headerSize = LoadLe32(data + kBiSize);
  if (!IsKnownHeaderSize(headerSize)) return Refuse(BmpRefusal::kHeaderKind, why);
  if (remaining - kFileHeaderSize < headerSize) return Refuse(BmpRefusal::kShortInfoHeader, why);

  const bool core = headerSize == kCoreHeader;
  const uint16_t planes = LoadLe16(data + (core ? kBcPlanes : kBiPlanes));
  const uint16_t bits = LoadLe16(data + (core ? kBcBitCount : kBiBitCount));
  if (planes != 1) return Refuse(BmpRefusal::kPlanes, why);
  // OS/2's short header ends before the compression field: its pixels are rows.
  const uint32_t compression = headerSize > kOs2ShortHeader ? LoadLe32(data + kBiCompression) : 0;
  uint32_t maskBytes = 0;
  if (!ReadEncoding(headerSize, compression, bits, layout.pixels, maskBytes)) {
    return Refuse(BmpRefusal::kEncoding, why);
  }
  layout.width = core ? LoadLe16(data + kBcWidth) : static_cast<int32_t>(LoadLe32(data + kBiWidth));
  layout.height =
      core ? LoadLe16(data + kBcHeight) : static_cast<int32_t>(LoadLe32(data + kBiHeight));
  if (layout.width <= 0 || layout.height == 0) return Refuse(BmpRefusal::kDimensions, why);

  layout.declared = LoadLe32(data + kBfSize);
  if (layout.declared > remaining) return Refuse(BmpRefusal::kFileSize, why);
  layout.remaining = remaining;
  layout.limit = layout.declared != 0 ? layout.declared : remaining;
  const uint64_t masksEnd = uint64_t{kFileHeaderSize} + headerSize + maskBytes;
  layout.pixelOffset = LoadLe32(data + kBfOffBits);
  if (layout.pixelOffset < masksEnd) return Refuse(BmpRefusal::kPixelOffsetInHeaders, why);
  if (layout.pixelOffset > layout.limit) {
    return Refuse(
        layout.declared != 0 ? BmpRefusal::kPixelsPastFileSize : BmpRefusal::kPixelsPastEnd, why);
  }

  // A palette for 8 bits and fewer: as many entries as the header uses, at most one per value
  // (decoders read no more), of 3 bytes behind a core header and 4 behind the others.
  uint64_t paletteEntries = 0;
  if (bits <= 8 && (layout.pixels == BmpPixels::kRows || layout.pixels == BmpPixels::kRle8 ||
                    layout.pixels == BmpPixels::kRle4)) {
    const uint64_t full = uint64_t{1} << bits;
    const uint32_t used = headerSize >= 40 ? LoadLe32(data + kBiClrUsed) : 0;
    paletteEntries = used == 0 ? full : std::min<uint64_t>(used, full);
  }
  layout.structureEnd = masksEnd + paletteEntries * (core ? 3 : 4);
  layout.bits = bits;
  layout.paletteOffset = masksEnd;
  layout.paletteEntries = static_cast<uint32_t>(paletteEntries);
  layout.paletteEntryBytes = core ? 3 : 4;
  if (compression == kBitFields || compression == kAlphaBitFields) {
    // Behind a 40-byte header, or inside the longer ones at the same place.
    for (int i = 0; i < 3; ++i) layout.masks[i] = LoadLe32(data + kBitFieldMasks + 4 * i);
    const bool alpha = headerSize == 40 ? compression == kAlphaBitFields : headerSize >= 56;
    if (alpha) layout.masks[3] = LoadLe32(data + kBitFieldMasks + 12);
  } else if (bits == 16) {
    layout.masks[0] = 0x7C00, layout.masks[1] = 0x03E0, layout.masks[2] = 0x001F;
  } else if (bits == 32) {
    layout.masks[0] = 0xFF0000, layout.masks[1] = 0xFF00, layout.masks[2] = 0xFF;
  }

  if (headerSize == kV5Header) {
    const uint32_t csType = LoadLe32(data + kBV5CsType);
    const uint32_t profileSize = LoadLe32(data + kBV5ProfileSize);
    if ((csType == kProfileEmbedded || csType == kProfileLinked) && profileSize != 0) {
      const uint64_t profileEnd =
          uint64_t{kFileHeaderSize} + LoadLe32(data + kBV5ProfileData) + profileSize;
      layout.structureEnd = std::max(layout.structureEnd, profileEnd);
    }
  }

  if (layout.pixels == BmpPixels::kRows) {
    layout.rowsEnd = RowsEnd(layout.pixelOffset, static_cast<uint32_t>(layout.width), bits,
                             Magnitude(layout.height))
                         .value_or(UINT64_MAX);
  }
  if (why != nullptr) *why = BmpRefusal::kNone;
  return true;
}

namespace {

// The run-length code behind the one at `at` of [begin, begin + end): ChainMemo::kStop at the
// end-of-bitmap code and where no whole code is left. Runs and line ends are two bytes, a move
// four, literal pixels their bytes padded to a 16-bit boundary.
uint64_t NextRleCode(const uint8_t* begin, uint64_t end, uint64_t at, bool fourBits) {
  if (at > end || end - at < 2) return ChainMemo::kStop;
  const uint8_t count = begin[at];
  const uint8_t code = begin[at + 1];
  if (count != 0 || code == 0) return at + 2;
  if (code == 1) return ChainMemo::kStop;
  if (code == 2) return at + 4;
  const uint64_t bytes = fourBits ? (code + 1u) / 2 : code;
  return at + 2 + bytes + (bytes & 1);
}

// One past the end-of-bitmap code at `last`, where the limit holds it; nothing otherwise.
std::optional<uint64_t> RleEndAt(const uint8_t* begin, uint64_t limit, uint64_t last) {
  if (last > limit || limit - last < 2 || begin[last] != 0 || begin[last + 1] != 1) {
    return std::nullopt;
  }
  return last + 2;
}

}  // namespace

std::optional<uint64_t> FindBmpRleEnd(const uint8_t* data, const BmpLayout& layout) {
  const bool fourBits = layout.pixels == BmpPixels::kRle4;
  const uint64_t limit = std::min(layout.limit, layout.remaining);
  uint64_t at = layout.pixelOffset;
  for (uint64_t next; (next = NextRleCode(data, limit, at, fourBits)) != ChainMemo::kStop;) {
    at = next;
  }
  return RleEndAt(data, limit, at);
}

std::optional<IconBitmap> ReadIconBitmap(const uint8_t* image, uint32_t size) {
  if (size < 4) return std::nullopt;
  const uint32_t headerSize = LoadLe32(image);
  if (headerSize < 40 || headerSize > static_cast<uint32_t>(kBmpLayoutHeadBytes - 14) ||
      headerSize > size) {
    return std::nullopt;
  }
  IconBitmap bitmap;
  uint8_t head[kBmpLayoutHeadBytes] = {'B', 'M'};
  std::copy(image, image + headerSize, head + kFileHeaderSize);
  const auto height = static_cast<int32_t>(LoadLe32(image + IconBitmap::kHeightField));
  if (height < 2) return std::nullopt;  // colour rows and mask rows, bottom-up
  bitmap.colourHeight = height / 2;
  StoreLe32(head + kBiHeight, static_cast<uint32_t>(bitmap.colourHeight));
  const uint64_t remaining = uint64_t{kFileHeaderSize} + size;
  // The rows follow the header, masks and palette: a first reading places those (its pixel
  // offset behind the largest masks), the second the rows behind them.
  BmpLayout& layout = bitmap.layout;
  StoreLe32(head + kBfOffBits, kFileHeaderSize + headerSize + 16);
  if (!ReadBmpLayout(head, remaining, layout, nullptr)) return std::nullopt;
  StoreLe32(head + kBfOffBits, static_cast<uint32_t>(layout.structureEnd));
  if (!ReadBmpLayout(head, remaining, layout, nullptr)) return std::nullopt;
  if (layout.pixels != BmpPixels::kRows || layout.rowsEnd > remaining) return std::nullopt;
  std::copy(head, head + kFileHeaderSize, bitmap.fileHeader);
  return bitmap;
}

std::optional<uint64_t> FindBmpRleEnd(const uint8_t* data, const BmpLayout& layout, uint64_t offset,
                                      ChainMemo& memo, uint64_t& steps) {
  const bool fourBits = layout.pixels == BmpPixels::kRle4;
  const uint8_t* begin = data - offset;
  const uint64_t end = offset + layout.remaining;
  // The walk followed to the end of the buffer, so that later candidates on the same codes
  // share it; it ends at the first end-of-bitmap code, which the bitmap's limit must hold.
  const auto next = [begin, end, fourBits](uint64_t at) {
    return NextRleCode(begin, end, at, fourBits);
  };
  const uint64_t limit = offset + std::min(layout.limit, layout.remaining);
  const uint64_t last = memo.Last(offset + layout.pixelOffset, limit, next, steps);
  const std::optional<uint64_t> found = RleEndAt(begin, limit, last);
  if (!found) return std::nullopt;
  return *found - offset;
}

bool PlaceBmpPixels(const BmpLayout& layout, uint64_t pixelEnd, uint64_t& length, BmpRefusal* why) {
  const uint64_t end = std::max(layout.structureEnd, pixelEnd);
  if (layout.declared != 0) {
    if (end > layout.declared) return Refuse(BmpRefusal::kPixelsPastFileSize, why);
    length = layout.declared;
  } else {
    if (end > layout.remaining) return Refuse(BmpRefusal::kPixelsPastEnd, why);
    length = end;
  }
  if (why != nullptr) *why = BmpRefusal::kNone;
  return true;
}
