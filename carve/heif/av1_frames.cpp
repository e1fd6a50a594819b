#include "carve/heif/av1_frames.h"

#include <dav1d/dav1d.h>

#include <algorithm>
#include <map>
#include <vector>

#include "base/afx/shared_library.h"

#include "carve/heif/iso_boxes.h"

namespace {

constexpr uint8_t kObuSequenceHeader = 1;
constexpr uint64_t kMaxProperties = 4096;

// libdav1d reads the headers, opened when first needed (as libheif is, which decodes with it).
using ParseSequenceHeader = decltype(&::dav1d_parse_sequence_header);

ParseSequenceHeader Dav1dParser() {
  static SharedLibrary library("libdav1d.so.6");
  static ParseSequenceHeader parse = nullptr;
  if (!library.Load(
          [](SharedLibrary& lib) { return lib.Find(parse, "dav1d_parse_sequence_header"); },
          nullptr)) {
    return nullptr;
  }
  return parse;
}

// A sequence header's syntax, with every operating point's parameters, fits in far less; the
// decoder reads no further.
constexpr uint64_t kMaxSequenceHeaderBytes = 1024;

// leb128(): at most 8 bytes, the value below 2^32.
bool ReadLeb128(const uint8_t* p, uint64_t size, uint64_t& at, uint64_t& value) {
  value = 0;
  for (int i = 0; i < 8; ++i) {
    if (at >= size) return false;
    const uint8_t byte = p[at++];
    value |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) return value <= UINT32_MAX;
  }
  return false;
}

// Every sequence header among the OBUs of [p, p + size), its limits handed to take.
template <typename Take>
bool ForEachSequenceHeader(const uint8_t* p, uint64_t size, Take take) {
  uint64_t at = 0;
  while (at < size) {
    const uint8_t header = p[at++];
    if ((header & 0x80) != 0) return false;  // the forbidden bit
    const uint8_t type = (header >> 3) & 15;
    if ((header & 4) != 0 && at++ >= size) return false;  // the extension byte
    uint64_t length = size - at;
    if ((header & 2) != 0 && !ReadLeb128(p, size, at, length)) return false;
    if (length > size - at) return false;
    if (type == kObuSequenceHeader) {
      Av1FrameLimits limits;
      if (!ReadAv1SequenceHeader(p + at, length, limits) || !take(limits)) return false;
    }
    at += length;
  }
  return true;
}

struct Av1Item {
  std::vector<uint32_t> properties;  // indexes into "ipco", from 1
  std::vector<ItemExtent> extents;
};

struct Meta {
  std::map<uint64_t, Av1Item> items;  // the "av01" ones
  std::vector<IsoBox> properties;     // "ipco"'s children, in order
  IsoBox data{};                      // "idat", where its type is set
};

// "iinf": the items whose type is "av01".
bool ReadItemInfos(const uint8_t* p, const IsoBox& box, Meta& meta) {
  if (box.end - box.payload < 6) return false;
  const bool wide = p[box.payload] != 0;
  uint64_t at = box.payload + (wide ? 8 : 6);
  if (at > box.end) return false;
  for (size_t n = 0; at < box.end; ++n) {
    IsoBox entry;
    if (n > kMaxIsoItems || !ReadIsoBox(p, at, box.end, entry)) return false;
    at = entry.end;
    if (!IsBoxType(entry.type, "infe") || entry.end - entry.payload < 4) continue;
    const uint8_t version = p[entry.payload];
    if (version < 2) continue;  // no item type: none of an image's
    const int idBytes = version == 2 ? 2 : 4;
    if (entry.end - entry.payload < 4u + idBytes + 2 + 4) return false;
    const uint64_t id = ReadBigEndian(p + entry.payload + 4, idBytes);
    if (IsBoxType(p + entry.payload + 4 + idBytes + 2, "av01")) meta.items[id];
  }
  return true;
}

// "iprp": the properties in "ipco" and the associations of "ipma" for the AV1 items.
bool ReadItemProperties(const uint8_t* p, const IsoBox& box, Meta& meta) {
  for (uint64_t at = box.payload; at < box.end;) {
    IsoBox child;
    if (!ReadIsoBox(p, at, box.end, child)) return false;
    at = child.end;
    if (IsBoxType(child.type, "ipco")) {
      for (uint64_t in = child.payload; in < child.end;) {
        IsoBox property;
        if (meta.properties.size() >= kMaxProperties || !ReadIsoBox(p, in, child.end, property)) {
          return false;
        }
        meta.properties.push_back(property);
        in = property.end;
      }
    } else if (IsBoxType(child.type, "ipma")) {
      uint64_t in = child.payload;
      if (child.end - in < 8) return false;
      const uint8_t version = p[in];
      const int indexBytes = (p[in + 3] & 1) != 0 ? 2 : 1;
      const uint64_t entries = ReadBigEndian(p + in + 4, 4);
      in += 8;
      if (entries > kMaxIsoItems) return false;
      for (uint64_t e = 0; e < entries; ++e) {
        const int idBytes = version < 1 ? 2 : 4;
        if (child.end - in < static_cast<uint64_t>(idBytes) + 1) return false;
        const uint64_t id = ReadBigEndian(p + in, idBytes);
        const uint64_t count = p[in + idBytes];
        in += static_cast<uint64_t>(idBytes) + 1;
        const uint64_t bytes = count * static_cast<uint64_t>(indexBytes);
        if (child.end - in < bytes) return false;
        const auto item = meta.items.find(id);
        for (uint64_t a = 0; a < count && item != meta.items.end(); ++a) {
          const uint64_t v = ReadBigEndian(p + in + a * indexBytes, indexBytes);
          // The top bit says whether the property is essential.
          item->second.properties.push_back(
              static_cast<uint32_t>(v & (indexBytes == 2 ? 0x7fff : 0x7f)));
        }
        in += bytes;
      }
    }
  }
  return true;
}

bool ReadMeta(const uint8_t* p, const IsoBox& box, Meta& meta) {
  if (box.end - box.payload < 4) return false;
  // Item types first: the locations and properties are kept only for AV1 items.
  const IsoBox* locations = nullptr;
  const IsoBox* properties = nullptr;
  std::vector<IsoBox> children;
  for (uint64_t at = box.payload + 4; at < box.end;) {
    IsoBox child;
    if (children.size() >= kMaxIsoMetaBoxes || !ReadIsoBox(p, at, box.end, child)) return false;
    children.push_back(child);
    at = child.end;
  }
  for (const IsoBox& child : children) {
    if (IsBoxType(child.type, "iinf")) {
      if (!ReadItemInfos(p, child, meta)) return false;
    } else if (IsBoxType(child.type, "iloc")) {
      locations = &child;
    } else if (IsBoxType(child.type, "iprp")) {
      properties = &child;
    } else if (IsBoxType(child.type, "idat")) {
      meta.data = child;
    }
  }
  if (meta.items.empty()) return true;
  if (locations == nullptr || properties == nullptr) return false;
  if (!ReadItemProperties(p, *properties, meta)) return false;
  return ForEachItemExtent(p, locations->payload, locations->end, [&](const ItemExtent& e) {
    const auto item = meta.items.find(e.item);
    if (item != meta.items.end()) item->second.extents.push_back(e);
    return true;
  });
}

// The bytes of an item, its extents in order; false where one lies outside the file (or its
// "idat") or the item is made of other items.
bool ItemData(const uint8_t* p, uint64_t size, const Meta& meta, const Av1Item& item,
              std::vector<uint8_t>& data) {
  data.clear();
  for (const ItemExtent& e : item.extents) {
    uint64_t from = 0;
    uint64_t end = size;
    if (e.method == 1) {
      if (meta.data.type == nullptr) return false;
      from = meta.data.payload;
      end = meta.data.end;
    } else if (e.method != 0 || e.reference != 0) {
      return false;
    }
    if (e.base > end - from || e.offset > end - from - e.base) return false;
    const uint64_t start = from + e.base + e.offset;
    const uint64_t length = e.length == 0 ? end - start : e.length;
    // An item's bytes are read once: more than the file holds means extents repeat it.
    if (length > end - start || length > size - data.size()) return false;
    data.insert(data.end(), p + start, p + start + length);
  }
  return true;
}

}  // namespace

bool ReadAv1SequenceHeader(const uint8_t* p, uint64_t size, Av1FrameLimits& limits) {
  const ParseSequenceHeader parse = Dav1dParser();
  if (parse == nullptr) return false;
  // libdav1d reads OBUs: the payload behind a header of its type, with its size.
  const uint64_t kept = std::min(size, kMaxSequenceHeaderBytes);
  std::vector<uint8_t> obu = {static_cast<uint8_t>(kObuSequenceHeader << 3 | 2)};
  for (uint64_t rest = kept;; rest >>= 7) {
    obu.push_back(static_cast<uint8_t>((rest & 0x7f) | (rest > 0x7f ? 0x80 : 0)));
    if (rest <= 0x7f) break;
  }
  obu.insert(obu.end(), p, p + kept);
  Dav1dSequenceHeader header{};
  if (parse(&header, obu.data(), obu.size()) != 0 || header.max_width <= 0 ||
      header.max_height <= 0) {
    return false;
  }
  limits.maxWidth = static_cast<uint32_t>(header.max_width);
  limits.maxHeight = static_cast<uint32_t>(header.max_height);
  return true;
}

Av1FrameCheck CheckAv1Frames(const uint8_t* p, uint64_t size) {
  Meta meta;
  bool found = false;
  for (uint64_t at = 0, n = 0; at < size; ++n) {
    IsoBox box;
    // Boxes behind the image's (or a damaged tail) are no part of what the decoder reads.
    if (n >= kMaxIsoTopLevelBoxes || !ReadIsoBox(p, at, size, box)) break;
    at = box.end;
    if (!IsBoxType(box.type, "meta")) continue;
    if (found || !ReadMeta(p, box, meta)) return Av1FrameCheck::kUnreadable;
    found = true;
  }
  std::vector<uint8_t> data;
  for (const auto& [id, item] : meta.items) {
    const IsoBox* extents = nullptr;
    const IsoBox* config = nullptr;
    for (const uint32_t index : item.properties) {
      if (index == 0 || index > meta.properties.size()) continue;
      const IsoBox& property = meta.properties[index - 1];
      if (IsBoxType(property.type, "ispe")) extents = &property;
      if (IsBoxType(property.type, "av1C")) config = &property;
    }
    // version and flags, then the width and the height.
    if (extents == nullptr || extents->end - extents->payload < 12) {
      return Av1FrameCheck::kUnreadable;
    }
    const uint64_t width = ReadBigEndian(p + extents->payload + 4, 4);
    const uint64_t height = ReadBigEndian(p + extents->payload + 8, 4);
    bool beyond = false;
    const auto fits = [&](const Av1FrameLimits& limits) {
      beyond = beyond || limits.maxWidth > width || limits.maxHeight > height;
      return true;
    };
    // "av1C": four bytes of configuration, then the OBUs the decoder is given first.
    if (config != nullptr && (config->end - config->payload < 4 ||
                              !ForEachSequenceHeader(p + config->payload + 4,
                                                     config->end - config->payload - 4, fits))) {
      return Av1FrameCheck::kUnreadable;
    }
    if (!ItemData(p, size, meta, item, data) ||
        !ForEachSequenceHeader(data.data(), data.size(), fits)) {
      return Av1FrameCheck::kUnreadable;
    }
    if (beyond) return Av1FrameCheck::kBeyondSize;
  }
  return Av1FrameCheck::kWithin;
}
