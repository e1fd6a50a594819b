#include "commands/icon_file.h"

#include <limits>

#include "base/bytes/byte_reader.h"

namespace {

constexpr uint16_t kIconType = 1;
constexpr uint16_t kCursorType = 2;

// A size field of one byte, where 0 stands for 256; larger sizes have no way to be told.
uint8_t SizeByte(uint32_t size) {
  return size >= 256 ? 0 : static_cast<uint8_t>(size);
}

struct Kept {
  const IconGroupEntry* entry;
  std::span<const uint8_t> image;  // hotspot left out
  uint16_t hotspotX = 0;
  uint16_t hotspotY = 0;
};

}  // namespace

IconFile BuildIconFile(const IconGroup& group, bool cursor, const IconImageLookup& image) {
  IconFile file;
  file.skipped = group.cutOff;
  // Header and entries of every entry the group holds: the most the images can start after.
  uint64_t end = kIconFileHeaderSize + uint64_t{kIconFileEntrySize} * group.entries.size();
  std::vector<bool> seen(uint32_t{std::numeric_limits<uint16_t>::max()} + 1);
  std::vector<Kept> kept;
  kept.reserve(group.entries.size());
  for (const IconGroupEntry& e : group.entries) {
    // An image named twice would only repeat it, and lets a small group ask for a huge file.
    if (seen[e.id]) {
      ++file.skipped;
      continue;
    }
    seen[e.id] = true;
    const auto bytes = image(e.id);
    const size_t minimum = cursor ? kCursorHotspotSize + 1 : 1;
    if (!bytes || bytes->size() < minimum) {
      ++file.skipped;
      continue;
    }
    Kept k{&e, *bytes};
    if (cursor) {
      k.hotspotX = LoadLe16(bytes->data());
      k.hotspotY = LoadLe16(bytes->data() + 2);
      k.image = bytes->subspan(kCursorHotspotSize);
    }
    if (k.image.size() > std::numeric_limits<uint32_t>::max() - end) {
      ++file.skipped;  // its offset or its end would not fit the entry's 32-bit fields
      continue;
    }
    end += k.image.size();
    kept.push_back(k);
  }

  const auto count = static_cast<uint16_t>(kept.size());  // never more than the group's count
  file.header.assign(kIconFileHeaderSize + uint64_t{kIconFileEntrySize} * count, 0);
  uint8_t* h = file.header.data();
  StoreLe16(h + 2, cursor ? kCursorType : kIconType);
  StoreLe16(h + 4, count);
  uint64_t offset = file.header.size();
  file.images.reserve(count);
  for (uint16_t i = 0; i < count; ++i) {
    const Kept& k = kept[i];
    uint8_t* p = h + kIconFileHeaderSize + uint64_t{i} * kIconFileEntrySize;
    if (cursor) {
      p[0] = SizeByte(k.entry->cursorWidth);
      p[1] = SizeByte(k.entry->cursorHeight / 2u);  // the group counts the mask's rows too
      StoreLe16(p + 4, k.hotspotX);
      StoreLe16(p + 6, k.hotspotY);
    } else {
      p[0] = k.entry->width;
      p[1] = k.entry->height;
      p[2] = k.entry->colorCount;
      p[3] = k.entry->reserved;
      StoreLe16(p + 4, k.entry->planes);
      StoreLe16(p + 6, k.entry->bitCount);
    }
    // The image's own size: the group's figure may disagree with what the module holds.
    StoreLe32(p + 8, static_cast<uint32_t>(k.image.size()));
    StoreLe32(p + 12, static_cast<uint32_t>(offset));
    offset += k.image.size();
    file.images.push_back(k.image);
  }
  file.size = offset;
  return file;
}
