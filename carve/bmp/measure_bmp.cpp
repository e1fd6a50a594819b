#include "carve/bmp/measure_bmp.h"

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

bool IsAcceptedBitCount(uint16_t bits) {
  return bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

bool Refuse(BmpRefusal reason, BmpRefusal* why) {
  if (why != nullptr) *why = reason;
  return false;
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
  width = static_cast<int32_t>(LoadLe32(data + kBiWidth));
  height = static_cast<int32_t>(LoadLe32(data + kBiHeight));
  if (why != nullptr) *why = BmpRefusal::kNone;
  return true;
}
