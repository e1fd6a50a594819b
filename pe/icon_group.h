// The directory of an icon or cursor group resource (RT_GROUP_ICON, RT_GROUP_CURSOR): a 6-byte
// header and one 14-byte entry per image, each naming the RT_ICON or RT_CURSOR resource that
// holds the image by its number. Only the entries that lie whole inside the bytes are read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

inline constexpr uint32_t kIconGroupHeaderSize = 6;
inline constexpr uint32_t kIconGroupEntrySize = 14;

struct IconGroupEntry {
  // An icon group stores width, height, colour count and a reserved byte here; a cursor group
  // stores its width and its doubled height (image and mask) as two 16-bit words.
  uint8_t width = 0;
  uint8_t height = 0;
  uint8_t colorCount = 0;
  uint8_t reserved = 0;
  uint16_t cursorWidth = 0;
  uint16_t cursorHeight = 0;
  uint16_t planes = 0;
  uint16_t bitCount = 0;
  uint32_t bytesInRes = 0;  // as the group declares it; the image resource has its own size
  uint16_t id = 0;          // the number of the RT_ICON or RT_CURSOR resource
};

struct IconGroup {
  uint16_t type = 0;  // 1 icon, 2 cursor, as the group declares
  std::vector<IconGroupEntry> entries;
  uint32_t cutOff = 0;  // entries declared but not inside the bytes
};

// Nothing when data cannot be a group directory: shorter than its header, or a reserved word
// that is not 0 (which also keeps any image file, whose first bytes are never two zeros, from
// being read as one).
std::optional<IconGroup> ParseIconGroup(std::span<const uint8_t> data);
