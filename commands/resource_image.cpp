#include "commands/resource_image.h"

#include <algorithm>
#include <limits>

#include "base/bytes/byte_reader.h"
#include "carve/measure.h"

namespace {

// Sizes and field offsets of the DIB headers.
constexpr uint32_t kCoreHeaderSize = 12;  // BITMAPCOREHEADER: 3-byte colour entries
constexpr uint32_t kCoreBitCount = 10;
constexpr uint32_t kMinInfoHeaderSize = 16;  // shorter OS/2 2.x headers leave fields out
constexpr uint32_t kInfoHeaderSize = 40;
constexpr uint32_t kBitCount = 14;
constexpr uint32_t kCompression = 16;
constexpr uint32_t kClrUsed = 32;
constexpr uint32_t kBiBitFields = 3;
constexpr uint32_t kBiAlphaBitFields = 6;
constexpr uint16_t kBitmapType = 0x4D42;  // "BM"

// A field of an information header that may be shorter than the field's end: absent is 0.
uint32_t HeaderField32(const uint8_t* dib, uint32_t headerSize, uint32_t at) {
  return at + 4 <= headerSize ? LoadLe32(dib + at) : 0;
}

}  // namespace

ResourceImage ClassifyResource(const uint8_t* data, uint32_t size) {
  const Measurement m = MeasureCandidate(data, size, MeasureRules::Resource(), nullptr);
  if (m.verdict != Verdict::kImage) return {};
  // The PNG test only asks whether the end is there; the resource itself is the image.
  const uint64_t length = m.kind == IMAGE_PNG ? size : m.length;
  // Nothing outside the resource is ever saved, and an empty image is none.
  if (length == 0 || length > size) return {};
  return ResourceImage{m.kind, length, m.width, m.height};
}

std::optional<uint32_t> BitmapPixelOffset(const uint8_t* dib, uint32_t size) {
  const auto headerSize = ReadLe32(dib, size, 0);
  if (!headerSize || *headerSize > size) return std::nullopt;

  uint64_t colours = 0;
  uint64_t entrySize = 4;
  uint64_t masks = 0;
  if (*headerSize == kCoreHeaderSize) {
    const uint16_t bits = LoadLe16(dib + kCoreBitCount);
    colours = bits <= 8 ? uint64_t{1} << bits : 0;
    entrySize = 3;
  } else if (*headerSize >= kMinInfoHeaderSize) {
    const uint16_t bits = LoadLe16(dib + kBitCount);
    const uint32_t compression = HeaderField32(dib, *headerSize, kCompression);
    const uint32_t used = HeaderField32(dib, *headerSize, kClrUsed);
    if (used != 0) {
      colours = used;
    } else if (bits >= 1 && bits <= 8) {
      colours = uint64_t{1} << bits;
    }
    // Longer headers carry their masks inside themselves.
    if (*headerSize == kInfoHeaderSize && compression == kBiBitFields) masks = 12;
    if (*headerSize == kInfoHeaderSize && compression == kBiAlphaBitFields) masks = 16;
  } else {
    return std::nullopt;
  }
  const uint64_t offset =
      kBitmapFileHeaderSize + uint64_t{*headerSize} + colours * entrySize + masks;
  // A colour table that claims more than the resource holds marks a damaged bitmap.
  if (offset > uint64_t{kBitmapFileHeaderSize} + size) return std::nullopt;
  return static_cast<uint32_t>(offset);
}

std::optional<std::array<uint8_t, kBitmapFileHeaderSize>> MakeBitmapFileHeader(const uint8_t* dib,
                                                                               uint32_t size) {
  if (size > std::numeric_limits<uint32_t>::max() - kBitmapFileHeaderSize) return std::nullopt;
  const auto offset = BitmapPixelOffset(dib, size);
  if (!offset) return std::nullopt;
  std::array<uint8_t, kBitmapFileHeaderSize> header{};
  StoreLe16(header.data(), kBitmapType);
  StoreLe32(header.data() + 2, kBitmapFileHeaderSize + size);
  StoreLe32(header.data() + 10, *offset);
  return header;
}
