#include "carve/tiff/measure_tiff.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <limits>
#include <unordered_map>
#include <vector>

namespace {

// Bounds on what one candidate may make the walk read, far above any camera's or scanner's
// files: every IFD and every strip offset costs a little, and a forged file may point many
// IFDs at one large array.
constexpr size_t kMaxIfds = 4096;
constexpr uint64_t kMaxEntriesPerIfd = 65535;
// libtiff reads no directory of more entries (it takes such a count for a wrong offset): an
// image, EXIF or GPS IFD of more is refused before its entries are read.
constexpr uint64_t kLibtiffMaxEntries = 4096;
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

constexpr uint16_t kTagBitsPerSample = 258;
constexpr uint16_t kTagCompression = 259;
constexpr uint16_t kTagSamplesPerPixel = 277;
constexpr uint16_t kTagRowsPerStrip = 278;
constexpr uint16_t kTagPlanarConfig = 284;
constexpr uint16_t kTagTileWidth = 322;
constexpr uint16_t kTagTileLength = 323;

// The tags whose first entry a directory's walk reads.
constexpr uint16_t kReadTags[] = {kTagNewSubfileType,
                                  kTagImageWidth,
                                  kTagImageLength,
                                  kTagBitsPerSample,
                                  kTagCompression,
                                  kTagStripOffsets,
                                  kTagSamplesPerPixel,
                                  kTagRowsPerStrip,
                                  kTagStripByteCounts,
                                  kTagPlanarConfig,
                                  kTagTileWidth,
                                  kTagTileLength,
                                  kTagTileOffsets,
                                  kTagTileByteCounts,
                                  kTagSubIfds,
                                  kTagJpegInterchange,
                                  kTagJpegInterchangeLength,
                                  kTagExifIfd,
                                  kTagGpsIfd,
                                  kTagInteropIfd,
                                  kTagDngVersion};
constexpr size_t kReadTagCount = sizeof kReadTags / sizeof kReadTags[0];

// Tags libtiff's directory reader reads itself rather than by its field table: their values
// count whole, whatever count the table gives.
bool ReadWholeByLibtiff(uint16_t tag) {
  switch (tag) {
    case 254:    // NewSubfileType
    case 255:    // SubfileType
    case 256:    // ImageWidth
    case 257:    // ImageLength
    case 258:    // BitsPerSample: per sample, the whole array
    case 259:    // Compression
    case 273:    // StripOffsets
    case 278:    // RowsPerStrip
    case 279:    // StripByteCounts
    case 280:    // MinSampleValue: per sample
    case 281:    // MaxSampleValue
    case 284:    // PlanarConfig
    case 301:    // TransferFunction
    case 320:    // ColorMap
    case 322:    // TileWidth
    case 323:    // TileLength
    case 324:    // TileOffsets
    case 325:    // TileByteCounts
    case 338:    // ExtraSamples
    case 339:    // SampleFormat: per sample
    case 340:    // SMinSampleValue
    case 341:    // SMaxSampleValue
    case 32996:  // DataType
    case 32997:  // ImageDepth
    case 32998:  // TileDepth
      return true;
    default:
      return false;
  }
}

// a + b, or UINT64_MAX where it does not fit.
uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

uint64_t SaturatingMul(uint64_t a, uint64_t b) {
  return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

struct Entry {
  uint16_t tag;
  uint16_t type;
  uint64_t count;
  uint64_t valueAt;  // where its values lie: inside the entry or out of line
};

enum class IfdRole : uint8_t { kImage, kExif, kGps, kInterop };

// What one IFD says, as offsets from the candidate it is read for: whatever that candidate, the
// same bytes give the same summary.
struct IfdSummary {
  TiffRefusal refusal = TiffRefusal::kNone;  // of the IFD itself: past the bytes, empty, too many
  uint64_t entries = 0;
  uint64_t extent = 0;     // its bytes from its offset through its next link
  uint64_t valuesEnd = 0;  // one past the furthest value out of line (saturating)
  uint64_t next = 0;       // the next IFD's offset, as stored
  // The first entry of each of kReadTags with values, its valueAt counted from the IFD's offset
  // where inline (inlined[i]), else the stored offset; count 0 where there is none.
  Entry read[kReadTagCount] = {};
  bool inlined[kReadTagCount] = {};
};

// A strip or tile array's furthest reach as an offset from any candidate.
struct ArrayKey {
  uintptr_t offsets;
  uintptr_t counts;
  uint64_t n;
  uint64_t clip;
  uint32_t types;
  friend bool operator==(const ArrayKey&, const ArrayKey&) = default;
};

struct IfdKey {
  uintptr_t at;
  uintptr_t end;  // the bytes' end it was read against
  uint8_t shape;  // role, byte order, BigTIFF
  friend bool operator==(const IfdKey&, const IfdKey&) = default;
};

struct KeyHash {
  size_t operator()(const IfdKey& k) const {
    return std::hash<uintptr_t>()(k.at * 31 + k.end * 7 + k.shape);
  }
  size_t operator()(const ArrayKey& k) const {
    return std::hash<uintptr_t>()(k.offsets * 31 + k.counts * 7 + k.n * 3 + k.clip + k.types);
  }
};

// Only what costs more to read again than to keep; and no more than this many of each, the
// oldest dropped first, so that what is kept stays small whatever the input.
constexpr uint64_t kMemoMinEntries = 64;
constexpr size_t kMemoMaxKept = 1024;

}  // namespace

struct TiffMemo::Kept {
  std::unordered_map<IfdKey, IfdSummary, KeyHash> ifds;
  std::unordered_map<ArrayKey, uint64_t, KeyHash> arrays;
  std::vector<IfdKey> ifdOrder;
  std::vector<ArrayKey> arrayOrder;

  template <typename Map, typename Key, typename Value>
  static void Keep(Map& map, std::vector<Key>& order, const Key& key, const Value& value) {
    if (map.size() >= kMemoMaxKept) {
      // Drop the older half: a run of candidates shares what it met last.
      const auto half = static_cast<std::ptrdiff_t>(order.size() / 2);
      for (auto it = order.begin(); it != order.begin() + half; ++it) map.erase(*it);
      order.erase(order.begin(), order.begin() + half);
    }
    if (map.emplace(key, value).second) order.push_back(key);
  }
};

TiffMemo::TiffMemo() : m_pKept(std::make_unique<Kept>()) {}
TiffMemo::~TiffMemo() = default;

namespace {

class TiffWalk {
 public:
  TiffWalk(const uint8_t* p, uint64_t size, TiffMemo* memo) : m_p(p), m_size(size), m_pMemo(memo) {}

  bool Run(TiffShape& shape, TiffRefusal& why);

 private:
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
  void Summarise(uint64_t offset, IfdRole role, IfdSummary& s) const;
  const IfdSummary& SummaryOf(uint64_t offset, IfdRole role, IfdSummary& local) const;
  bool ReadIfd(const Pending& ifd, TiffShape& shape, TiffRefusal& why);
  bool ReachData(const Entry* offsets, const Entry* counts, uint64_t clip, bool jpeg,
                 TiffRefusal& why);
  uint64_t ArrayReach(const Entry& offsets, const Entry& counts, uint64_t clip) const;

  const uint8_t* m_p;
  uint64_t m_size;
  TiffMemo* m_pMemo;
  bool m_bLittle = true;
  bool m_bBig = false;  // BigTIFF: 8-byte offsets and counts
  uint64_t m_end = 0;
  uint64_t m_nArrayValues = 0;
  bool m_bMainFound = false;
  std::vector<uint64_t> m_seen;
  std::vector<Pending> m_pending;
};

void TiffWalk::Summarise(uint64_t offset, IfdRole role, IfdSummary& s) const {
  const int countBytes = m_bBig ? 8 : 2;
  const uint64_t entryBytes = m_bBig ? 20 : 12;
  const int inlineBytes = m_bBig ? 8 : 4;
  if (offset > m_size || static_cast<uint64_t>(countBytes) > m_size - offset) {
    s.refusal = TiffRefusal::kIfdPastEnd;
    return;
  }
  const uint64_t n = Load(offset, countBytes);
  if (n == 0) {
    s.refusal = TiffRefusal::kEmptyIfd;
    return;
  }
  if (n > kMaxEntriesPerIfd) {
    s.refusal = TiffRefusal::kTooManyIfds;
    return;
  }
  const uint64_t first = offset + static_cast<uint64_t>(countBytes);
  const uint64_t bytes = n * entryBytes + static_cast<uint64_t>(inlineBytes);
  if (bytes > m_size - first) {
    s.refusal = TiffRefusal::kIfdPastEnd;
    return;
  }
  if (role != IfdRole::kInterop && n > kLibtiffMaxEntries) {
    s.refusal = TiffRefusal::kTooManyIfds;
    return;
  }
  s.entries = n;
  s.extent = first + bytes - offset;
  s.next = Load(first + n * entryBytes, inlineBytes);
  const TiffDirectory directory = role == IfdRole::kExif  ? TiffDirectory::kExif
                                  : role == IfdRole::kGps ? TiffDirectory::kGps
                                                          : TiffDirectory::kImage;
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t at = first + i * entryBytes;
    Entry e{static_cast<uint16_t>(Load(at, 2)), static_cast<uint16_t>(Load(at + 2, 2)),
            Load(at + 4, m_bBig ? 8 : 4), at + (m_bBig ? 12 : 8)};
    const uint64_t size = TypeSize(e.type);
    if (size == 0) continue;  // passed over by readers, and so here
    const bool inlined = SaturatingMul(e.count, size) <= static_cast<uint64_t>(inlineBytes);
    if (!inlined) {
      e.valueAt = Load(e.valueAt, inlineBytes);
      // libtiff reads no more of a value than its field takes; the interoperability IFD it
      // does not read at all, and its values count whole as before.
      uint64_t counted = e.count;
      if (role != IfdRole::kInterop && !ReadWholeByLibtiff(e.tag)) {
        if (const uint32_t fixed = TiffFixedCount(directory, e.tag); fixed != 0) {
          counted = std::min<uint64_t>(counted, fixed);
        }
      }
      s.valuesEnd = std::max(s.valuesEnd, SaturatingAdd(e.valueAt, SaturatingMul(counted, size)));
    }
    if (e.count == 0) continue;
    for (size_t k = 0; k < kReadTagCount; ++k) {
      if (kReadTags[k] == e.tag && s.read[k].count == 0) {
        s.read[k] = e;
        s.inlined[k] = inlined;
        if (inlined) s.read[k].valueAt = e.valueAt - offset;
      }
    }
  }
}

const IfdSummary& TiffWalk::SummaryOf(uint64_t offset, IfdRole role, IfdSummary& local) const {
  if (m_pMemo == nullptr || offset >= m_size) {
    Summarise(offset, role, local);
    return local;
  }
  const IfdKey key{
      reinterpret_cast<uintptr_t>(m_p + offset), reinterpret_cast<uintptr_t>(m_p + m_size),
      static_cast<uint8_t>(static_cast<int>(role) * 4 + (m_bLittle ? 2 : 0) + (m_bBig ? 1 : 0))};
  auto& kept = m_pMemo->kept();
  if (const auto it = kept.ifds.find(key); it != kept.ifds.end()) return it->second;
  Summarise(offset, role, local);
  if (local.entries >= kMemoMinEntries) TiffMemo::Kept::Keep(kept.ifds, kept.ifdOrder, key, local);
  return local;
}

uint64_t TiffWalk::ArrayReach(const Entry& offsets, const Entry& counts, uint64_t clip) const {
  uint64_t reach = 0;
  for (uint64_t i = 0; i < offsets.count; ++i) {
    const uint64_t bytes = std::min(Value(counts, i), clip);
    if (bytes != 0) reach = std::max(reach, SaturatingAdd(Value(offsets, i), bytes));
  }
  return reach;
}

// The strips or tiles of one directory; clip: the most bytes any of them is read for (UINT64_MAX
// where compressed); jpeg: each must begin with SOI for any of them to count.
bool TiffWalk::ReachData(const Entry* offsets, const Entry* counts, uint64_t clip, bool jpeg,
                         TiffRefusal& why) {
  if (offsets == nullptr) return true;
  if (counts == nullptr || counts->count != offsets->count || !IsUnsignedInteger(offsets->type) ||
      !IsUnsignedInteger(counts->type)) {
    return why = TiffRefusal::kStripsUnpaired, false;
  }
  m_nArrayValues += offsets->count;
  if (m_nArrayValues > kMaxArrayValues) return why = TiffRefusal::kTooManyIfds, false;
  if (jpeg) {
    // Pixel data that is not where the directory says (a file cut short, other bytes behind its
    // directories) claims nothing, however far it says it runs.
    for (uint64_t i = 0; i < offsets->count; ++i) {
      const uint64_t bytes = Value(*counts, i);
      const uint64_t at = Value(*offsets, i);
      if (bytes == 0 || at > m_size || m_size - at < 2) continue;  // past the end: refused below
      if (bytes < 2 || m_p[at] != 0xFF || m_p[at + 1] != 0xD8) return true;
    }
  }
  uint64_t reach = 0;
  if (m_pMemo != nullptr && offsets->count >= kMemoMinEntries) {
    // Both arrays were reached, so they lie inside the bytes.
    const ArrayKey key{reinterpret_cast<uintptr_t>(m_p + offsets->valueAt),
                       reinterpret_cast<uintptr_t>(m_p + counts->valueAt), offsets->count, clip,
                       static_cast<uint32_t>(offsets->type) << 16 | counts->type |
                           (m_bLittle ? 1u << 31 : 0) | (m_bBig ? 1u << 30 : 0)};
    auto& kept = m_pMemo->kept();
    if (const auto it = kept.arrays.find(key); it != kept.arrays.end()) {
      reach = it->second;
    } else {
      reach = ArrayReach(*offsets, *counts, clip);
      TiffMemo::Kept::Keep(kept.arrays, kept.arrayOrder, key, reach);
    }
  } else {
    reach = ArrayReach(*offsets, *counts, clip);
  }
  if (reach > m_size) return why = TiffRefusal::kDataPastEnd, false;
  m_end = std::max(m_end, reach);
  return true;
}

bool TiffWalk::ReadIfd(const Pending& ifd, TiffShape& shape, TiffRefusal& why) {
  IfdSummary local;
  const IfdSummary& s = SummaryOf(ifd.offset, ifd.role, local);
  if (s.refusal != TiffRefusal::kNone) return why = s.refusal, false;
  m_end = std::max(m_end, ifd.offset + s.extent);
  if (s.valuesEnd > m_size) return why = TiffRefusal::kValuePastEnd, false;
  m_end = std::max(m_end, s.valuesEnd);
  Entry read[kReadTagCount];
  for (size_t k = 0; k < kReadTagCount; ++k) {
    read[k] = s.read[k];
    if (s.inlined[k]) read[k].valueAt += ifd.offset;
  }
  const auto find = [&](uint16_t tag) -> const Entry* {
    for (size_t k = 0; k < kReadTagCount; ++k) {
      if (kReadTags[k] == tag) return read[k].count > 0 ? &read[k] : nullptr;
    }
    return nullptr;
  };
  const auto scalar = [&](uint16_t tag, uint64_t absent = 0) -> uint64_t {
    const Entry* e = find(tag);
    if (e == nullptr) return absent;
    return IsUnsignedInteger(e->type) ? Value(*e, 0) : 0;
  };
  if (ifd.role == IfdRole::kImage) {
    const uint64_t width = scalar(kTagImageWidth);
    const uint64_t height = scalar(kTagImageLength);
    const uint64_t compression = scalar(kTagCompression, 1);
    // An uncompressed strip or tile is read for its rows and no further: a row of every sample
    // at the widest sample (a plane's strips hold one sample each), for every row of a strip.
    uint64_t stripClip = UINT64_MAX;
    uint64_t tileClip = UINT64_MAX;
    if (compression == 1) {
      const uint64_t bits = scalar(kTagBitsPerSample, 1);
      const uint64_t samples =
          scalar(kTagPlanarConfig, 1) == 2 ? 1 : scalar(kTagSamplesPerPixel, 1);
      const auto rowBytes = [&](uint64_t columns) {
        return SaturatingAdd(SaturatingMul(SaturatingMul(columns, samples), bits), 7) / 8;
      };
      const uint64_t rows = std::min(scalar(kTagRowsPerStrip, UINT64_MAX), height);
      if (width != 0 && rows != 0 && bits != 0 && samples != 0) {
        stripClip = SaturatingMul(rowBytes(width), rows);
      }
      const uint64_t tileWidth = scalar(kTagTileWidth);
      const uint64_t tileLength = scalar(kTagTileLength);
      if (tileWidth != 0 && tileLength != 0 && bits != 0 && samples != 0) {
        tileClip = SaturatingMul(rowBytes(tileWidth), tileLength);
      }
    }
    const bool jpeg = compression == 7 || compression == 34892;
    if (!ReachData(find(kTagStripOffsets), find(kTagStripByteCounts), stripClip, jpeg, why) ||
        !ReachData(find(kTagTileOffsets), find(kTagTileByteCounts), tileClip, jpeg, why)) {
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
    const bool reduced = (scalar(kTagNewSubfileType) & 1) != 0;
    if (!m_bMainFound && width != 0 && height != 0 && (!reduced || shape.width == 0)) {
      constexpr uint64_t kMax = std::numeric_limits<int32_t>::max();
      shape.width = static_cast<int32_t>(std::min(width, kMax));
      shape.height = static_cast<int32_t>(std::min(height, kMax));
      m_bMainFound = !reduced;
    }
    if (find(kTagDngVersion) != nullptr && shape.kind == IMAGE_TIFF) shape.kind = IMAGE_DNG;
    // The next IFD of an image's chain (the main chain, or a SubIFD's).
    if (!Queue(s.next, IfdRole::kImage, why)) return false;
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

bool MeasureTiffStructure(const uint8_t* p, uint64_t remaining, TiffShape& shape, TiffRefusal* why,
                          TiffMemo* memo) {
  TiffRefusal reason = TiffRefusal::kNone;
  const bool ok = TiffWalk(p, remaining, memo).Run(shape, reason);
  if (why != nullptr) *why = reason;
  return ok;
}

bool MeasureTiff(const uint8_t* p, uint64_t remaining, TiffShape& shape, TiffRefusal* why,
                 TiffMemo* memo) {
  return MeasureTiffStructure(p, remaining, shape, why, memo) && VerifyTiff(p, shape.length, why);
}
