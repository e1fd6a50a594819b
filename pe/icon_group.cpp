/*
 * Reads a group resource directory from little-endian bytes. The header's reserved word must be
 * zero, the declared count is cut down to the entries that fit whole, and each entry's first four
 * bytes are read both as icon bytes and as cursor words.
 */
#include "pe/icon_group.h"

#include <algorithm>

#include "base/bytes/byte_reader.h"

namespace {

// Offsets inside the header and inside an entry.
constexpr uint32_t kType = 2;
constexpr uint32_t kCount = 4;
constexpr uint32_t kPlanes = 4;
constexpr uint32_t kBitCount = 6;
constexpr uint32_t kBytesInRes = 8;
constexpr uint32_t kId = 12;

}  // namespace

std::optional<IconGroup> ParseIconGroup(std::span<const uint8_t> data) {
  if (data.size() < kIconGroupHeaderSize || LoadLe16(data.data()) != 0) return std::nullopt;
  IconGroup group;
  group.type = LoadLe16(data.data() + kType);
  const uint32_t declared = LoadLe16(data.data() + kCount);
  // With 40 bytes of data, (40 - 6) / 14 = 2 entries fit; if 5 are declared, count is 2 and cutOff
  // is 3.
  const uint64_t fits = (data.size() - kIconGroupHeaderSize) / kIconGroupEntrySize;
  const auto count = static_cast<uint32_t>(std::min<uint64_t>(declared, fits));
  // count never exceeds declared, so this cannot wrap.
  group.cutOff = declared - count;
  group.entries.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* p = data.data() + kIconGroupHeaderSize + uint64_t{i} * kIconGroupEntrySize;
    IconGroupEntry e;
    e.width = p[0];
    e.height = p[1];
    e.colorCount = p[2];
    e.reserved = p[3];
    // The same four bytes are read both ways; which reading applies depends on the group's type.
    e.cursorWidth = LoadLe16(p);
    e.cursorHeight = LoadLe16(p + 2);
    e.planes = LoadLe16(p + kPlanes);
    e.bitCount = LoadLe16(p + kBitCount);
    e.bytesInRes = LoadLe32(p + kBytesInRes);
    e.id = LoadLe16(p + kId);
    group.entries.push_back(e);
  }
  return group;
}
