/*
 * Checks whether bytes look like an icon or cursor directory, cheapest tests first. The 6-byte
 * header's reserved word, type and count are checked, then every 16-byte entry's fields, then each
 * image's size and place against the directory's end and the remaining bytes. A sorted copy of the
 * images finds any overlap. On success the directory holds the type, the count, each image in
 * entry order and the furthest image end as the length. Every refusal names its failed check in
 * why when why is given.
 */
#include "carve/ico/measure_ico.h"

#include <algorithm>

#include "base/bytes/byte_reader.h"

namespace {

constexpr uint16_t kIconType = 1;
constexpr uint16_t kCursorType = 2;
// Entry fields, from the entry's first byte.
constexpr uint64_t kEntryWidth = 0;
constexpr uint64_t kEntryHeight = 1;
constexpr uint64_t kEntryReserved = 3;
constexpr uint64_t kEntryPlanes = 4;  // a cursor's hotspot x
constexpr uint64_t kEntryBits = 6;    // a cursor's hotspot y
constexpr uint64_t kEntrySize = 8;
constexpr uint64_t kEntryOffset = 12;

bool Refuse(IconRefusal reason, IconRefusal* why) {
  if (why != nullptr) *why = reason;
  return false;
}

bool IsIconBitCount(uint16_t bits) {
  switch (bits) {
    case 0:  // left for the image to say
    case 1:
    case 2:
    case 4:
    case 8:
    case 16:
    case 24:
    case 32:
      return true;
    default:
      return false;
  }
}

// An entry's side: 0 stands for 256.
uint32_t Side(uint8_t stored) {
  return stored == 0 ? 256 : stored;
}

// For a cursor the planes and bit-count fields hold the hotspot, which must lie inside the image:
// with a stored width of 0 (256), x may be up to 255. For an icon, planes must be 0 or 1 and the
// bit count one of the listed depths.
bool SaneEntry(const uint8_t* entry, bool cursor) {
  if (entry[kEntryReserved] != 0) return false;
  const uint16_t planes = LoadLe16(entry + kEntryPlanes);
  const uint16_t bits = LoadLe16(entry + kEntryBits);
  if (cursor) {
    // The hotspot lies on the cursor.
    return planes < Side(entry[kEntryWidth]) && bits < Side(entry[kEntryHeight]);
  }
  return planes <= 1 && IsIconBitCount(bits);
}

}  // namespace

// The count is the little-endian word at offset 4, so data must hold at least the 6-byte header. A
// count of 3 gives 6 + 3 × 16 = 54 bytes.
uint64_t IconDirectoryBytes(const uint8_t* data) {
  return kIconHeaderBytes + kIconEntryBytes * LoadLe16(data + 4);
}

bool ReadIconDirectory(const uint8_t* data, uint64_t held, uint64_t remaining,
                       IconDirectory& directory, IconRefusal* why) {
  // The header comes first because the count, and so the directory's full size, is read from it.
  if (held < kIconHeaderBytes || remaining < kIconHeaderBytes) {
    return Refuse(IconRefusal::kShortDirectory, why);
  }
  const uint16_t type = LoadLe16(data + 2);
  const uint16_t count = LoadLe16(data + 4);
  if (LoadLe16(data) != 0 || (type != kIconType && type != kCursorType) || count == 0 ||
      count > kIconMaxImages) {
    return Refuse(IconRefusal::kType, why);
  }
  const uint64_t directoryEnd = IconDirectoryBytes(data);
  // The entries must be both at hand (held) and inside the candidate (remaining) before any of
  // them is read.
  if (held < directoryEnd || remaining < directoryEnd) {
    return Refuse(IconRefusal::kShortDirectory, why);
  }
  directory.cursor = type == kCursorType;
  directory.count = count;
  directory.end = 0;
  // Entry fields first, all of them: the cheapest refusals of data that only looks like one.
  for (int i = 0; i < count; ++i) {
    const uint8_t* entry = data + kIconHeaderBytes + kIconEntryBytes * i;
    if (!SaneEntry(entry, directory.cursor)) return Refuse(IconRefusal::kEntry, why);
    directory.images[i] = {LoadLe32(entry + kEntryOffset), LoadLe32(entry + kEntrySize)};
  }
  // A separate copy is sorted, so directory.images keeps entry order.
  std::array<IconImage, kIconMaxImages> sorted;
  for (int i = 0; i < count; ++i) {
    const IconImage image = directory.images[i];
    if (image.size < kIconMinImageBytes) return Refuse(IconRefusal::kImageSize, why);
    if (image.offset < directoryEnd) return Refuse(IconRefusal::kImageOffset, why);
    // Offset and size are each 32-bit and are summed in 64 bits, so their end cannot wrap past
    // remaining.
    const uint64_t end = uint64_t{image.offset} + image.size;
    if (end > remaining) return Refuse(IconRefusal::kImagePastEnd, why);
    directory.end = std::max(directory.end, end);
    sorted[i] = image;
  }
  std::sort(sorted.begin(), sorted.begin() + count,
            [](const IconImage& a, const IconImage& b) { return a.offset < b.offset; });
  // Once sorted by offset, each image must end at or before the next one starts. Offset 22 with
  // size 40 ends at 62: a next image at 60 overlaps, one at 62 does not.
  for (int i = 1; i < count; ++i) {
    if (uint64_t{sorted[i - 1].offset} + sorted[i - 1].size > sorted[i].offset) {
      return Refuse(IconRefusal::kImagesOverlap, why);
    }
  }
  if (why != nullptr) *why = IconRefusal::kNone;
  return true;
}
