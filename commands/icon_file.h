// The .ico or .cur file rebuilt from an icon or cursor group resource and the image resources
// it names, as the files are laid out on disk: a 6-byte header (0; 1 for an icon, 2 for a
// cursor; the count), a 16-byte entry per image giving its size and its offset in the file,
// then the images one after the other. A cursor's image resource begins with its hotspot (two
// 16-bit words), which moves into the entry's planes and bit-count fields and is left out of
// the image.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "pe/icon_group.h"

inline constexpr uint32_t kIconFileHeaderSize = 6;
inline constexpr uint32_t kIconFileEntrySize = 16;
inline constexpr uint32_t kCursorHotspotSize = 4;

struct IconFile {
  std::vector<uint8_t> header;                   // the 6-byte header and the entries
  std::vector<std::span<const uint8_t>> images;  // behind the header, in this order
  uint64_t size = 0;                             // of the whole file
  // Entries left out: declared beyond the group's bytes, image missing or not inside the
  // module, empty, named a second time, or past what 32-bit offsets can reach.
  uint32_t skipped = 0;
};

// The bytes of the RT_ICON or RT_CURSOR resource with that number; nothing when there is none
// or its bytes do not lie inside the module.
using IconImageLookup = std::function<std::optional<std::span<const uint8_t>>(uint16_t id)>;

// cursor: the group is an RT_GROUP_CURSOR (the type the module files it under decides, not
// the type word inside it). The images are not copied: they must outlive the result.
IconFile BuildIconFile(const IconGroup& group, bool cursor, const IconImageLookup& image);
