#include "carve/heif/measure_heif.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr size_t kMaxTopLevelBoxes = 4096;
constexpr size_t kMaxMetaBoxes = 4096;
constexpr uint64_t kMaxItems = 65535;
constexpr uint64_t kMaxExtents = uint64_t{1} << 20;

uint64_t Be(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

bool Is(const uint8_t* type, const char* fourcc) {
  return std::memcmp(type, fourcc, 4) == 0;
}

// Brands of still images and image sequences; AVIF's first.
bool IsAvifBrand(const uint8_t* b) {
  return Is(b, "avif") || Is(b, "avis") || Is(b, "avio");
}

bool IsHeicBrand(const uint8_t* b) {
  return Is(b, "heic") || Is(b, "heix") || Is(b, "heim") || Is(b, "heis") || Is(b, "hevc") ||
         Is(b, "hevx") || Is(b, "hevm") || Is(b, "hevs");
}

bool IsHeifBrand(const uint8_t* b) {
  return Is(b, "mif1") || Is(b, "mif2") || Is(b, "msf1");
}

struct Box {
  uint64_t at;       // where it starts
  uint64_t payload;  // where its contents start
  uint64_t end;      // one past its last byte
  const uint8_t* type;
};

// The box at at inside [at, limit), or false when its header or size does not fit. A box whose
// size is 0 runs to the end of its file, which carving cannot know: refused.
bool ReadBox(const uint8_t* p, uint64_t at, uint64_t limit, Box& box) {
  if (at > limit || limit - at < 8) return false;
  uint64_t size = Be(p + at, 4);
  uint64_t header = 8;
  if (size == 1) {
    if (limit - at < 16) return false;
    size = Be(p + at + 8, 8);
    header = 16;
  }
  if (size < header || size > limit - at) return false;
  box = {at, at + header, at + size, p + at + 4};
  return true;
}

// The item locations of an "iloc" box's contents [from, end): the furthest byte in the file
// that an extent reaches (0 for none).
bool ReadItemLocations(const uint8_t* p, uint64_t from, uint64_t end, uint64_t& furthest) {
  uint64_t at = from;
  const auto take = [&](int bytes, uint64_t& v) {
    if (bytes == 0) return v = 0, true;
    if (end - at < static_cast<uint64_t>(bytes)) return false;
    v = Be(p + at, bytes);
    at += static_cast<uint64_t>(bytes);
    return true;
  };
  uint64_t version = 0;
  uint64_t flags = 0;
  uint64_t sizes = 0;
  uint64_t sizes2 = 0;
  if (!take(1, version) || !take(3, flags) || version > 2 || !take(1, sizes) || !take(1, sizes2)) {
    return false;
  }
  const int offsetSize = static_cast<int>(sizes >> 4);
  const int lengthSize = static_cast<int>(sizes & 15);
  const int baseOffsetSize = static_cast<int>(sizes2 >> 4);
  const int indexSize = version >= 1 ? static_cast<int>(sizes2 & 15) : 0;
  for (const int size : {offsetSize, lengthSize, baseOffsetSize, indexSize}) {
    if (size != 0 && size != 4 && size != 8) return false;
  }
  uint64_t items = 0;
  if (!take(version < 2 ? 2 : 4, items) || items > kMaxItems) return false;
  uint64_t extentsSeen = 0;
  for (uint64_t i = 0; i < items; ++i) {
    uint64_t id = 0;
    uint64_t method = 0;
    uint64_t reference = 0;
    uint64_t base = 0;
    uint64_t extents = 0;
    if (!take(version < 2 ? 2 : 4, id)) return false;
    if (version >= 1) {
      if (!take(2, method)) return false;
      method &= 15;
    }
    if (!take(2, reference) || !take(baseOffsetSize, base) || !take(2, extents)) return false;
    extentsSeen += extents;
    if (extentsSeen > kMaxExtents) return false;
    // Data in another file cannot be carved with this one.
    if (method == 0 && reference != 0) return false;
    for (uint64_t e = 0; e < extents; ++e) {
      uint64_t index = 0;
      uint64_t offset = 0;
      uint64_t length = 0;
      if (!take(indexSize, index) || !take(offsetSize, offset) || !take(lengthSize, length)) {
        return false;
      }
      if (method != 0) continue;  // inside "idat" or made of other items: nothing in the file
      // A length of 0 means "to the end of the file", which carving cannot know.
      if (length == 0 || offset > UINT64_MAX - base || length > UINT64_MAX - base - offset) {
        return false;
      }
      furthest = std::max(furthest, base + offset + length);
    }
  }
  return true;
}

enum class MetaResult { kImage, kNotPicture, kMalformed, kTooMany };

// A top-level "meta" box: a picture handler, and its item locations' furthest byte.
MetaResult ReadMeta(const uint8_t* p, const Box& meta, uint64_t& furthest) {
  if (meta.end - meta.payload < 4) return MetaResult::kMalformed;
  bool picture = false;
  bool located = false;
  uint64_t at = meta.payload + 4;  // version and flags
  for (size_t n = 0; at < meta.end; ++n) {
    if (n >= kMaxMetaBoxes) return MetaResult::kTooMany;
    Box child;
    if (!ReadBox(p, at, meta.end, child)) return MetaResult::kMalformed;
    if (Is(child.type, "hdlr")) {
      // version, flags, pre_defined, then the handler type.
      if (child.end - child.payload < 12) return MetaResult::kMalformed;
      picture = Is(p + child.payload + 8, "pict");
    } else if (Is(child.type, "iloc")) {
      if (located || !ReadItemLocations(p, child.payload, child.end, furthest)) {
        return MetaResult::kMalformed;
      }
      located = true;
    }
    at = child.end;
  }
  if (!picture) return MetaResult::kNotPicture;
  return located ? MetaResult::kImage : MetaResult::kMalformed;
}

}  // namespace

int HeifFileTypeDecides(const uint8_t* p, uint64_t held, uint64_t remaining, ImageKind& kind) {
  if (remaining < 16 || !Is(p + 4, "ftyp")) return 0;
  if (held < 16) return -1;
  const uint64_t size = Be(p, 4);
  // Major brand, minor version, then compatible brands of 4 bytes each.
  if (size < 16 || size > kHeifMaxFileTypeBytes || size % 4 != 0 || size > remaining) return 0;
  if (held < size) return -1;
  const uint8_t* major = p + 8;
  bool avif = IsAvifBrand(major);
  bool heic = IsHeicBrand(major);
  bool heif = IsHeifBrand(major);
  for (uint64_t at = 16; at < size; at += 4) {
    avif = avif || IsAvifBrand(p + at);
    heic = heic || IsHeicBrand(p + at);
    heif = heif || IsHeifBrand(p + at);
  }
  if (!avif && !heic && !heif) return 0;
  // The major brand says which where it can; a bare HEIF ("mif1") is named heic, as its
  // writers name it.
  kind = IsAvifBrand(major) || (avif && !IsHeicBrand(major)) ? IMAGE_AVIF : IMAGE_HEIC;
  return 1;
}

bool MeasureHeifStructure(const uint8_t* p, uint64_t remaining, HeifShape& shape,
                          HeifRefusal* why) {
  const auto refuse = [&](HeifRefusal r) {
    if (why != nullptr) *why = r;
    return false;
  };
  shape = HeifShape{};
  if (HeifFileTypeDecides(p, remaining, remaining, shape.kind) != 1) {
    return refuse(HeifRefusal::kFileType);
  }
  uint64_t at = 0;
  uint64_t needed = 0;  // the furthest byte the items refer to
  bool meta = false;
  for (size_t n = 0;; ++n) {
    if (meta && at >= needed) break;  // every referred byte lies in the boxes walked
    if (n >= kMaxTopLevelBoxes) return refuse(HeifRefusal::kTooMany);
    Box box;
    if (!ReadBox(p, at, remaining, box)) {
      return refuse(meta ? HeifRefusal::kBoxPastEnd : HeifRefusal::kNoMeta);
    }
    if (Is(box.type, "meta")) {
      if (meta) return refuse(HeifRefusal::kNoMeta);  // one per file
      switch (ReadMeta(p, box, needed)) {
        case MetaResult::kImage:
          meta = true;
          break;
        case MetaResult::kNotPicture:
          return refuse(HeifRefusal::kNoMeta);
        case MetaResult::kMalformed:
          return refuse(HeifRefusal::kItemLocations);
        case MetaResult::kTooMany:
          return refuse(HeifRefusal::kTooMany);
      }
    }
    at = box.end;
  }
  shape.length = at;
  if (why != nullptr) *why = HeifRefusal::kNone;
  return true;
}

bool MeasureHeif(const uint8_t* p, uint64_t remaining, HeifShape& shape, HeifRefusal* why) {
  return MeasureHeifStructure(p, remaining, shape, why) && VerifyHeif(p, shape.length, shape, why);
}
