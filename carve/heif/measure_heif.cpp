#include "carve/heif/measure_heif.h"

#include <algorithm>
#include <cstddef>

#include "carve/heif/iso_boxes.h"

namespace {

// Brands of still images and image sequences; AVIF's first.
bool IsAvifBrand(const uint8_t* b) {
  return IsBoxType(b, "avif") || IsBoxType(b, "avis") || IsBoxType(b, "avio");
}

bool IsHeicBrand(const uint8_t* b) {
  return IsBoxType(b, "heic") || IsBoxType(b, "heix") || IsBoxType(b, "heim") ||
         IsBoxType(b, "heis") || IsBoxType(b, "hevc") || IsBoxType(b, "hevx") ||
         IsBoxType(b, "hevm") || IsBoxType(b, "hevs");
}

bool IsHeifBrand(const uint8_t* b) {
  return IsBoxType(b, "mif1") || IsBoxType(b, "mif2") || IsBoxType(b, "msf1");
}

// The item locations of an "iloc" box's contents [from, end): the furthest byte in the file
// that an extent reaches (0 for none).
bool ReadItemLocations(const uint8_t* p, uint64_t from, uint64_t end, uint64_t& furthest) {
  return ForEachItemExtent(p, from, end, [&](const ItemExtent& e) {
    // Data in another file cannot be carved with this one.
    if (e.method == 0 && e.reference != 0) return false;
    if (e.method != 0) return true;  // inside "idat" or made of other items: nothing in the file
    // A length of 0 means "to the end of the file", which carving cannot know.
    if (e.length == 0 || e.offset > UINT64_MAX - e.base ||
        e.length > UINT64_MAX - e.base - e.offset) {
      return false;
    }
    furthest = std::max(furthest, e.base + e.offset + e.length);
    return true;
  });
}

enum class MetaResult { kImage, kNotPicture, kMalformed, kTooMany };

// A top-level "meta" box: a picture handler, and its item locations' furthest byte.
MetaResult ReadMeta(const uint8_t* p, const IsoBox& meta, uint64_t& furthest) {
  if (meta.end - meta.payload < 4) return MetaResult::kMalformed;
  bool picture = false;
  bool located = false;
  uint64_t at = meta.payload + 4;  // version and flags
  for (size_t n = 0; at < meta.end; ++n) {
    if (n >= kMaxIsoMetaBoxes) return MetaResult::kTooMany;
    IsoBox child;
    if (!ReadIsoBox(p, at, meta.end, child)) return MetaResult::kMalformed;
    if (IsBoxType(child.type, "hdlr")) {
      // version, flags, pre_defined, then the handler type.
      if (child.end - child.payload < 12) return MetaResult::kMalformed;
      picture = IsBoxType(p + child.payload + 8, "pict");
    } else if (IsBoxType(child.type, "iloc")) {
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

// Smaller "meta" boxes cost less to read again than to keep; no more than this many are kept, the
// older half dropped first.
constexpr uint64_t kMemoMinMetaBytes = 4096;
constexpr size_t kMemoMaxKept = 256;

}  // namespace

const HeifMemo::Meta* HeifMemo::Find(const uint8_t* at, const uint8_t* end) const {
  const auto it = m_kept.find({reinterpret_cast<uintptr_t>(at), reinterpret_cast<uintptr_t>(end)});
  return it != m_kept.end() ? &it->second : nullptr;
}

void HeifMemo::Keep(const uint8_t* at, const uint8_t* end, const Meta& meta) {
  if (m_kept.size() >= kMemoMaxKept) {
    const auto half = static_cast<std::ptrdiff_t>(m_order.size() / 2);
    for (auto it = m_order.begin(); it != m_order.begin() + half; ++it) m_kept.erase(*it);
    m_order.erase(m_order.begin(), m_order.begin() + half);
  }
  const Key key{reinterpret_cast<uintptr_t>(at), reinterpret_cast<uintptr_t>(end)};
  if (m_kept.emplace(key, meta).second) m_order.push_back(key);
}

int HeifFileTypeDecides(const uint8_t* p, uint64_t held, uint64_t remaining, ImageKind& kind) {
  if (remaining < 16 || !IsBoxType(p + 4, "ftyp")) return 0;
  if (held < 16) return -1;
  const uint64_t size = ReadBigEndian(p, 4);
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

bool MeasureHeifStructure(const uint8_t* p, uint64_t remaining, HeifShape& shape, HeifRefusal* why,
                          HeifMemo* memo) {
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
    if (n >= kMaxIsoTopLevelBoxes) return refuse(HeifRefusal::kTooMany);
    IsoBox box;
    if (!ReadIsoBox(p, at, remaining, box)) {
      return refuse(meta ? HeifRefusal::kBoxPastEnd : HeifRefusal::kNoMeta);
    }
    if (IsBoxType(box.type, "meta")) {
      if (meta) return refuse(HeifRefusal::kNoMeta);  // one per file
      // Its contents decide the result, and lie inside the bytes: the same for any candidate.
      const HeifMemo::Meta* kept = memo != nullptr ? memo->Find(p + box.at, p + box.end) : nullptr;
      MetaResult result;
      if (kept != nullptr) {
        result = static_cast<MetaResult>(kept->result);
        needed = kept->furthest;
      } else {
        result = ReadMeta(p, box, needed);
        if (memo != nullptr && box.end - box.at >= kMemoMinMetaBytes) {
          memo->Keep(p + box.at, p + box.end, {static_cast<uint8_t>(result), needed});
        }
      }
      switch (result) {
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

bool MeasureHeif(const uint8_t* p, uint64_t remaining, HeifShape& shape, HeifRefusal* why,
                 HeifMemo* memo) {
  return MeasureHeifStructure(p, remaining, shape, why, memo) &&
         VerifyHeif(p, shape.length, shape, why);
}
