// The boxes of the ISO base media file format that HEIC and AVIF are made of, and the item
// locations of their "iloc" box: read only inside the bytes given, whatever sizes they declare.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

uint64_t ReadBigEndian(const uint8_t* p, int bytes);

bool IsBoxType(const uint8_t* type, const char* fourcc);

struct IsoBox {
  uint64_t at;       // where it starts
  uint64_t payload;  // where its contents start
  uint64_t end;      // one past its last byte
  const uint8_t* type;
};

// The box at at inside [at, limit) of p, or false when its header or size does not fit. A box
// whose size is 0 runs to the end of its file, which carving cannot know: refused.
bool ReadIsoBox(const uint8_t* p, uint64_t at, uint64_t limit, IsoBox& box);

// Limits of what is walked: more than any file holds.
inline constexpr size_t kMaxIsoTopLevelBoxes = 4096;
inline constexpr size_t kMaxIsoMetaBoxes = 4096;
inline constexpr uint64_t kMaxIsoItems = 65535;
inline constexpr uint64_t kMaxIsoExtents = uint64_t{1} << 20;

struct ItemExtent {
  uint64_t item;
  uint8_t method;  // 0 bytes in the file, 1 inside "idat", 2 made of other items
  uint64_t reference;
  uint64_t base;
  uint64_t offset;
  uint64_t length;  // 0: to the end of the file (or of "idat")
};

// Every extent of the "iloc" box whose contents are [from, end) of p, in order, handed to take;
// false where the box is malformed, holds too many, or take says false.
bool ForEachItemExtent(const uint8_t* p, uint64_t from, uint64_t end,
                       const std::function<bool(const ItemExtent&)>& take);
