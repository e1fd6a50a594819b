/*
 * Reads ISO base media boxes and the item extents of an "iloc" box, never reading past the limit
 * or end it is given. ReadIsoBox gives a box's start, contents, end and type. ForEachItemExtent
 * reads the fields of "iloc", whose widths come from its header nibbles, and hands each extent to
 * take in order.
 */
#include "carve/heif/iso_boxes.h"

#include <cstring>

uint64_t ReadBigEndian(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  // Big-endian: bytes 00 00 01 10 with bytes 4 give 272; with bytes 0 the result is 0.
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

bool IsBoxType(const uint8_t* type, const char* fourcc) {
  return std::memcmp(type, fourcc, 4) == 0;
}

bool ReadIsoBox(const uint8_t* p, uint64_t at, uint64_t limit, IsoBox& box) {
  // at is checked against limit first, so limit - at cannot wrap.
  if (at > limit || limit - at < 8) return false;
  uint64_t size = ReadBigEndian(p + at, 4);
  uint64_t header = 8;
  // A size of 1 means a 64-bit size follows the type. A size of 0 fails the size < header check
  // below.
  if (size == 1) {
    if (limit - at < 16) return false;
    size = ReadBigEndian(p + at + 8, 8);
    header = 16;
  }
  // size is compared with limit - at, not at + size, so a huge declared size cannot wrap.
  if (size < header || size > limit - at) return false;
  box = {at, at + header, at + size, p + at + 4};
  return true;
}

bool ForEachItemExtent(const uint8_t* p, uint64_t from, uint64_t end,
                       const std::function<bool(const ItemExtent&)>& take) {
  uint64_t at = from;
  const auto read = [&](int bytes, uint64_t& v) {
    // A field of width 0 is absent: it reads as 0 and consumes no bytes.
    if (bytes == 0) return v = 0, true;
    if (end - at < static_cast<uint64_t>(bytes)) return false;
    v = ReadBigEndian(p + at, bytes);
    at += static_cast<uint64_t>(bytes);
    return true;
  };
  uint64_t version = 0;
  uint64_t flags = 0;
  uint64_t sizes = 0;
  uint64_t sizes2 = 0;
  if (!read(1, version) || !read(3, flags) || version > 2 || !read(1, sizes) || !read(1, sizes2)) {
    return false;
  }
  const int offsetSize = static_cast<int>(sizes >> 4);
  const int lengthSize = static_cast<int>(sizes & 15);
  const int baseOffsetSize = static_cast<int>(sizes2 >> 4);
  // Version 0 has no index field, whatever the low nibble holds.
  const int indexSize = version >= 1 ? static_cast<int>(sizes2 & 15) : 0;
  for (const int size : {offsetSize, lengthSize, baseOffsetSize, indexSize}) {
    if (size != 0 && size != 4 && size != 8) return false;
  }
  uint64_t items = 0;
  if (!read(version < 2 ? 2 : 4, items) || items > kMaxIsoItems) return false;
  uint64_t extentsSeen = 0;
  for (uint64_t i = 0; i < items; ++i) {
    ItemExtent e{};
    uint64_t method = 0;
    uint64_t extents = 0;
    if (!read(version < 2 ? 2 : 4, e.item)) return false;
    if (version >= 1) {
      if (!read(2, method)) return false;
      // Only the low 4 bits of this 2-byte field hold the construction method.
      method &= 15;
    }
    e.method = static_cast<uint8_t>(method);
    if (!read(2, e.reference) || !read(baseOffsetSize, e.base) || !read(2, extents)) {
      return false;
    }
    // The count is summed over all items, so the cap bounds the whole box.
    extentsSeen += extents;
    if (extentsSeen > kMaxIsoExtents) return false;
    for (uint64_t n = 0; n < extents; ++n) {
      uint64_t index = 0;
      if (!read(indexSize, index) || !read(offsetSize, e.offset) || !read(lengthSize, e.length) ||
          !take(e)) {
        return false;
      }
    }
  }
  return true;
}
