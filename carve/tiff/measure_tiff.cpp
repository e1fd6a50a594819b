#include "carve/tiff/measure_tiff.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace {

// Bounds on what one candidate may make the walk read, far above any camera's or scanner's
// files: every IFD and every strip offset costs a little, and a forged file may point many
// IFDs at one large array.
constexpr size_t kMaxIfds = 4096;
constexpr uint64_t kMaxEntriesPerIfd = 65535;
constexpr uint64_t kMaxArrayValues = uint64_t{1} << 24;  // strip and tile offsets, all IFDs

constexpr uint16_t kTagNewSubfileType = 254;
constexpr uint16_t kTagImageWidth = 256;
constexpr uint16_t kTagImageLength = 257;
constexpr uint16_t kTagStripOffsets = 273;
constexpr uint16_t kTagStripByteCounts = 279;
constexpr uint16_t kTagTileOffsets = 324;
constexpr uint16_t kTagTileByteCounts = 325;
constexpr uint16_t kTagSubIfds = 330;
constexpr uint16_t kTagJpegInterchange = 513;
constexpr uint16_t kTagJpegInterchangeLength = 514;
constexpr uint16_t kTagExifIfd = 34665;
constexpr uint16_t kTagGpsIfd = 34853;
constexpr uint16_t kTagInteropIfd = 40965;
constexpr uint16_t kTagDngVersion = 50706;

// Bytes per value of each field type TIFF 6 and BigTIFF define; 0 for a type no reader knows,
// whose entry libtiff passes over.
uint64_t TypeSize(uint16_t type) {
  switch (type) {
    case 1:  // BYTE
    case 2:  // ASCII
    case 6:  // SBYTE
    case 7:  // UNDEFINED
      return 1;
    case 3:  // SHORT
    case 8:  // SSHORT
      return 2;
    case 4:   // LONG
    case 9:   // SLONG
    case 11:  // FLOAT
    case 13:  // IFD
      return 4;
    case 5:   // RATIONAL
    case 10:  // SRATIONAL
    case 12:  // DOUBLE
    case 16:  // LONG8
    case 17:  // SLONG8
    case 18:  // IFD8
      return 8;
    default:
      return 0;
  }
}

bool IsUnsignedInteger(uint16_t type) {
  return type == 3 || type == 4 || type == 13 || type == 16 || type == 18;
}

class TiffWalk {
 public:
  TiffWalk(const uint8_t* p, uint64_t size) : m_p(p), m_size(size) {}

  bool Run(TiffShape& shape, TiffRefusal& why);

 private:
  struct Entry {
    uint16_t tag;
    uint16_t type;
    uint64_t count;
    uint64_t valueAt;  // where its values lie: inside the entry or out of line
  };
  enum class IfdRole { kImage, kExif, kGps, kInterop };
  struct Pending {
    uint64_t offset;
    IfdRole role;
  };

  uint64_t Load(uint64_t at, int bytes) const {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) {
      const uint64_t b = m_p[at + (m_bLittle ? bytes - 1 - i : i)];
      v = (v << 8) | b;
    }
    return v;
  }
  // Value i of entry e, an unsigned integer of its type.
  uint64_t Value(const Entry& e, uint64_t i) const {
    const auto size = static_cast<int>(TypeSize(e.type));
    return Load(e.valueAt + i * static_cast<uint64_t>(size), size);
  }
  bool Reach(uint64_t at, uint64_t bytes) {
    if (at > m_size || bytes > m_size - at) return false;
    m_end = std::max(m_end, at + bytes);
    return true;
  }
  bool Queue(uint64_t offset, IfdRole role, TiffRefusal& why) {
    if (offset == 0) return true;
    if (std::find(m_seen.begin(), m_seen.end(), offset) != m_seen.end()) return true;
    if (m_seen.size() >= kMaxIfds) return why = TiffRefusal::kTooManyIfds, false;
    m_seen.push_back(offset);
    m_pending.push_back({offset, role});
    return true;
  }
  bool ReadIfd(const Pending& ifd, TiffShape& shape, TiffRefusal& why);
  bool ReachData(const Entry* offsets, const Entry* counts, TiffRefusal& why);

  const uint8_t* m_p;
  uint64_t m_size;
  bool m_bLittle = true;
  bool m_bBig = false;  // BigTIFF: 8-byte offsets and counts
  uint64_t m_end = 0;
  uint64_t m_nArrayValues = 0;
  bool m_bMainFound = false;
  std::vector<uint64_t> m_seen;
  std::vector<Pending> m_pending;
};

bool TiffWalk::ReachData(const Entry* offsets, const Entry* counts, TiffRefusal& why) {
  if (offsets == nullptr) return true;
  if (counts == nullptr || counts->count != offsets->count || !IsUnsignedInteger(offsets->type) ||
      !IsUnsignedInteger(counts->type)) {
    return why = TiffRefusal::kStripsUnpaired, false;
  }
  m_nArrayValues += offsets->count;
  if (m_nArrayValues > kMaxArrayValues) return why = TiffRefusal::kTooManyIfds, false;
  for (uint64_t i = 0; i < offsets->count; ++i) {
    const uint64_t bytes = Value(*counts, i);
    if (bytes != 0 && !Reach(Value(*offsets, i), bytes)) {
      return why = TiffRefusal::kDataPastEnd, false;
    }
  }
  return true;
}

bool TiffWalk::ReadIfd(const Pending& ifd, TiffShape& shape, TiffRefusal& why) {
  const int countBytes = m_bBig ? 8 : 2;
  const uint64_t entryBytes = m_bBig ? 20 : 12;
  const int inlineBytes = m_bBig ? 8 : 4;
  if (!Reach(ifd.offset, static_cast<uint64_t>(countBytes))) {
    return why = TiffRefusal::kIfdPastEnd, false;
  }
  const uint64_t n = Load(ifd.offset, countBytes);
  if (n == 0) return why = TiffRefusal::kEmptyIfd, false;
  if (n > kMaxEntriesPerIfd) return why = TiffRefusal::kTooManyIfds, false;
  const uint64_t first = ifd.offset + static_cast<uint64_t>(countBytes);
  if (!Reach(first, n * entryBytes + static_cast<uint64_t>(inlineBytes))) {
    return why = TiffRefusal::kIfdPastEnd, false;
  }
  std::vector<Entry> entries;
  entries.reserve(static_cast<size_t>(n));
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t at = first + i * entryBytes;
    Entry e{static_cast<uint16_t>(Load(at, 2)), static_cast<uint16_t>(Load(at + 2, 2)),
            Load(at + 4, m_bBig ? 8 : 4), at + (m_bBig ? 12 : 8)};
    const uint64_t size = TypeSize(e.type);
    if (size == 0) continue;  // passed over by readers, and so here
    if (e.count > m_size / size) return why = TiffRefusal::kValuePastEnd, false;
    if (e.count * size > static_cast<uint64_t>(inlineBytes)) {
      e.valueAt = Load(e.valueAt, inlineBytes);
      if (!Reach(e.valueAt, e.count * size)) return why = TiffRefusal::kValuePastEnd, false;
    }
    entries.push_back(e);
  }
  const auto find = [&](uint16_t tag) -> const Entry* {
    for (const Entry& e : entries) {
      if (e.tag == tag && e.count > 0) return &e;
    }
    return nullptr;
  };
  const auto scalar = [&](uint16_t tag) -> uint64_t {
    const Entry* e = find(tag);
    return e != nullptr && IsUnsignedInteger(e->type) ? Value(*e, 0) : 0;
  };
  if (ifd.role == IfdRole::kImage) {
    if (!ReachData(find(kTagStripOffsets), find(kTagStripByteCounts), why) ||
        !ReachData(find(kTagTileOffsets), find(kTagTileByteCounts), why)) {
      return false;
    }
    if (const uint64_t thumbnail = scalar(kTagJpegInterchange); thumbnail != 0) {
      if (!Reach(thumbnail, scalar(kTagJpegInterchangeLength))) {
        return why = TiffRefusal::kDataPastEnd, false;
      }
    }
    if (const Entry* sub = find(kTagSubIfds); sub != nullptr && IsUnsignedInteger(sub->type)) {
      for (uint64_t i = 0; i < sub->count; ++i) {
        if (!Queue(Value(*sub, i), IfdRole::kImage, why)) return false;
      }
    }
    if (!Queue(scalar(kTagExifIfd), IfdRole::kExif, why) ||
        !Queue(scalar(kTagGpsIfd), IfdRole::kGps, why)) {
      return false;
    }
    const uint64_t width = scalar(kTagImageWidth);
    const uint64_t height = scalar(kTagImageLength);
    const bool reduced = (scalar(kTagNewSubfileType) & 1) != 0;
    if (!m_bMainFound && width != 0 && height != 0 && (!reduced || shape.width == 0)) {
      constexpr uint64_t kMax = std::numeric_limits<int32_t>::max();
      shape.width = static_cast<int32_t>(std::min(width, kMax));
      shape.height = static_cast<int32_t>(std::min(height, kMax));
      m_bMainFound = !reduced;
    }
    if (find(kTagDngVersion) != nullptr && shape.kind == IMAGE_TIFF) shape.kind = IMAGE_DNG;
    // The next IFD of an image's chain (the main chain, or a SubIFD's).
    if (!Queue(Load(first + n * entryBytes, inlineBytes), IfdRole::kImage, why)) return false;
  } else if (ifd.role == IfdRole::kExif) {
    if (!Queue(scalar(kTagInteropIfd), IfdRole::kInterop, why)) return false;
  }
  return true;
}

bool TiffWalk::Run(TiffShape& shape, TiffRefusal& why) {
  if (!TiffHeaderPlausible(m_p, m_size, m_size)) return why = TiffRefusal::kHeader, false;
  m_bLittle = m_p[0] == 'I';
  m_bBig = Load(2, 2) == 43;
  const uint64_t headerBytes = m_bBig ? 16 : 8;
  m_end = headerBytes;
  const uint64_t first = m_bBig ? Load(8, 8) : Load(4, 4);
  shape = TiffShape{};
  // Canon's raws put "CR", version 2, behind a classic little-endian header.
  if (!m_bBig && m_bLittle && m_size >= 11 && m_p[8] == 'C' && m_p[9] == 'R' && m_p[10] == 2) {
    shape.kind = IMAGE_CR2;
  }
  if (!Queue(first, IfdRole::kImage, why)) return false;
  // Breadth first: the main chain's IFDs, then what they point to.
  for (size_t i = 0; i < m_pending.size(); ++i) {
    const Pending ifd = m_pending[i];
    if (!ReadIfd(ifd, shape, why)) return false;
  }
  shape.length = m_end;
  return true;
}

}  // namespace

bool TiffHeaderPlausible(const uint8_t* p, uint64_t held, uint64_t remaining) {
  if (held < std::min(kTiffHeaderBytes, remaining) || remaining < 8) return false;
  const bool little = p[0] == 'I' && p[1] == 'I';
  const bool big = p[0] == 'M' && p[1] == 'M';
  if (!little && !big) return false;
  const auto load = [&](int at, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | p[at + (little ? bytes - 1 - i : i)];
    return v;
  };
  const uint64_t magic = load(2, 2);
  if (magic == 42) {
    const uint64_t first = load(4, 4);
    return first >= 8 && first < remaining;
  }
  if (magic != 43 || remaining < kTiffHeaderBytes) return false;
  // BigTIFF: offsets of 8 bytes, then two bytes of 0, then the first IFD's offset.
  const uint64_t first = load(8, 8);
  return load(4, 2) == 8 && load(6, 2) == 0 && first >= 16 && first < remaining;
}

bool MeasureTiffStructure(const uint8_t* p, uint64_t remaining, TiffShape& shape,
                          TiffRefusal* why) {
  TiffRefusal reason = TiffRefusal::kNone;
  const bool ok = TiffWalk(p, remaining).Run(shape, reason);
  if (why != nullptr) *why = reason;
  return ok;
}

bool MeasureTiff(const uint8_t* p, uint64_t remaining, TiffShape& shape, TiffRefusal* why) {
  return MeasureTiffStructure(p, remaining, shape, why) && VerifyTiff(p, shape.length, why);
}
