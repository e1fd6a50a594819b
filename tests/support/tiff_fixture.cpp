/*
 * Builds TIFF test files in memory through a Writer that fixes the byte order and the classic or
 * BigTIFF layout and appends pixel blocks, IFDs and out-of-line values to one growing buffer.
 * MakeTiff writes the header with a zero first-IFD offset and lays out the data and child IFDs
 * before the IFDs that point at them. Once a target's offset is known, it patches the pointer
 * through ValueOf, NextOf or FirstIfdAt. SharedIfdTiffs writes its bytes directly with Put.
 */
#include "tests/support/tiff_fixture.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "tests/support/jpeg_fixture.h"

namespace {

// One IFD entry. A RATIONAL's values come as numerator, denominator pairs, so {72, 1} is one value
// of count 1.
struct Field {
  uint16_t tag;
  uint16_t type;  // 1 BYTE, 2 ASCII, 3 SHORT, 4 LONG, 5 RATIONAL, 7 UNDEFINED, 16 LONG8, 18 IFD8
  std::vector<uint32_t> values;
};

// Every position that Writer takes or returns is an absolute offset into bytes.
class Writer {
 public:
  Writer(bool bigEndian, bool bigTiff) : m_bigEndian(bigEndian), m_bigTiff(bigTiff) {}
  Bytes bytes;

  // Bytes of an offset (and of an entry's count), of an IFD's entry count, of an entry.
  int OffsetBytes() const { return m_bigTiff ? 8 : 4; }
  size_t CountBytes() const { return m_bigTiff ? 8 : 2; }
  // Classic entry: tag 2 + type 2 + count 4 + value 4 = 12 bytes; BigTIFF: 2 + 2 + 8 + 8 = 20.
  size_t EntryBytes() const { return m_bigTiff ? 20 : 12; }
  // Where the header keeps the first IFD's offset.
  size_t FirstIfdAt() const { return m_bigTiff ? 8 : 4; }
  // The type of a field that holds offsets (and of their byte counts), and of an IFD pointer.
  uint16_t OffsetType() const { return m_bigTiff ? 16 : 4; }
  uint16_t IfdType() const { return m_bigTiff ? 18 : 4; }

  void Header() {
    if (m_bigTiff) {
      // BigTIFF's header adds the offset size 8 and a zero word, so its first-IFD offset sits at 8
      // and the header takes 16 bytes; the classic header takes 8.
      bytes = m_bigEndian ? Bytes{'M', 'M', 0, 43, 0, 8, 0, 0} : Bytes{'I', 'I', 43, 0, 8, 0, 0, 0};
    } else {
      bytes = m_bigEndian ? Bytes{'M', 'M', 0, 42} : Bytes{'I', 'I', 42, 0};
    }
    Put(FirstIfdAt(), 0, OffsetBytes());  // the first IFD's offset, set later
  }
  void Put(size_t at, uint64_t v, int n) {
    if (bytes.size() < at + static_cast<size_t>(n)) bytes.resize(at + static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      // Big-endian puts the most significant byte first: 0x0102 in 2 bytes is 01 02, and in
      // little-endian 02 01.
      const int shift = 8 * (m_bigEndian ? n - 1 - i : i);
      bytes[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> shift);
    }
  }
  uint64_t Get(size_t at, int n) const {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) {
      v = (v << 8) | bytes[at + static_cast<size_t>(m_bigEndian ? i : n - 1 - i)];
    }
    return v;
  }
  size_t Append(const Bytes& b) {
    if (bytes.size() % 2 != 0) bytes.push_back(0);  // word boundaries, as writers keep them
    const size_t at = bytes.size();
    bytes.insert(bytes.end(), b.begin(), b.end());
    return at;
  }
  static int Size(uint16_t type) {
    if (type == 1 || type == 2 || type == 7) return 1;  // BYTE, ASCII, UNDEFINED
    return type == 3 ? 2 : type == 5 || type == 16 || type == 18 ? 8 : 4;
  }
  // Where the entry of tag in the IFD at ifd keeps its value (or its values' offset).
  size_t ValueOf(size_t ifd, uint16_t tag) const {
    const uint64_t n = Get(ifd, static_cast<int>(CountBytes()));
    for (size_t i = 0; i < n; ++i) {
      const size_t e = ifd + CountBytes() + EntryBytes() * i;
      // The value field follows tag, type and count: it starts 8 bytes into a classic entry and 12
      // into a BigTIFF one.
      if (Get(e, 2) == tag) return e + 4 + static_cast<size_t>(OffsetBytes());
    }
    throw std::logic_error("no such tag in the IFD");
  }
  // Where the IFD at ifd keeps the next IFD's offset.
  size_t NextOf(size_t ifd) const {
    return ifd + CountBytes() + EntryBytes() * Get(ifd, static_cast<int>(CountBytes()));
  }
  // Writes an IFD with fields (sorted by tag) at the end; values that do not fit in their entry
  // go behind it with valuesBehind, else before it. Returns its offset.
  size_t Ifd(std::vector<Field> fields, bool valuesBehind) {
    std::sort(fields.begin(), fields.end(), [](auto& a, auto& b) { return a.tag < b.tag; });
    std::vector<size_t> outOfLine(fields.size(), 0);
    if (!valuesBehind) {
      // Values written before the IFD are placed now, so their offsets are known when the entries
      // are filled.
      for (size_t i = 0; i < fields.size(); ++i) outOfLine[i] = Values(fields[i]);
    }
    if (bytes.size() % 2 != 0) bytes.push_back(0);
    const size_t at = bytes.size();
    // The count and a zero next-IFD offset go in first so that the IFD's whole span exists before
    // Values appends behind it; without that, values would land inside the entries.
    Put(at, fields.size(), static_cast<int>(CountBytes()));
    Put(at + CountBytes() + EntryBytes() * fields.size(), 0, OffsetBytes());
    if (valuesBehind) {
      for (size_t i = 0; i < fields.size(); ++i) outOfLine[i] = Values(fields[i]);
    }
    for (size_t i = 0; i < fields.size(); ++i) {
      const Field& f = fields[i];
      const size_t e = at + CountBytes() + EntryBytes() * i;
      const size_t value = e + 4 + static_cast<size_t>(OffsetBytes());
      Put(e, f.tag, 2);
      Put(e + 2, f.type, 2);
      Put(e + 4, f.values.size() / (f.type == 5 ? 2 : 1), OffsetBytes());
      if (outOfLine[i] != 0) {
        Put(value, outOfLine[i], OffsetBytes());
      } else {
        // Each half of a RATIONAL is a 4-byte number. Inline values are left-justified, and the
        // rest of the field stays zero from the span reserved above.
        const int unit = f.type == 5 ? 4 : Size(f.type);
        for (size_t k = 0; k < f.values.size(); ++k) {
          Put(value + k * static_cast<size_t>(unit), f.values[k], unit);
        }
      }
    }
    return at;
  }

 private:
  // The out-of-line bytes of f at the end, or 0 when its values fit in the entry.
  size_t Values(const Field& f) {
    const int unit = f.type == 5 ? 4 : Size(f.type);
    // Values fit when their bytes take no more than an offset. A RATIONAL (8 bytes) goes out of
    // line in classic TIFF but stays inline in BigTIFF; BitsPerSample {8, 8, 8} (6 bytes)
    // likewise.
    if (f.values.size() * static_cast<size_t>(unit) <= static_cast<size_t>(OffsetBytes())) {
      // 0 can mark inline values because the header always occupies offset 0.
      return 0;
    }
    if (bytes.size() % 2 != 0) bytes.push_back(0);
    const size_t at = bytes.size();
    for (size_t k = 0; k < f.values.size(); ++k) {
      Put(at + k * static_cast<size_t>(unit), f.values[k], unit);
    }
    return at;
  }
  bool m_bigEndian;
  bool m_bigTiff;
};

Bytes Pixels(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

}  // namespace

TiffFixture MakeTiff(const TiffRecipe& recipe) {
  Writer w(recipe.bigEndian, recipe.bigTiff);
  TiffFixture out;
  w.Header();
  const uint16_t offsets = w.OffsetType();
  const uint16_t pointer = w.IfdType();
  // The EXIF IFD is written first; IFD0's EXIF pointer starts at 0 and is patched through ValueOf.
  // This branch returns before any other flag is read.
  if (recipe.exifBlock) {
    const Bytes jpeg = Encode(Recipe(16, 16));
    const size_t exif = w.Ifd({{33434, 5, {1, 125}}}, false);
    const size_t ifd0 = w.Ifd({{274, 3, {1}}, {282, 5, {72, 1}}, {34665, pointer, {0}}}, false);
    w.Put(w.ValueOf(ifd0, 34665), exif, w.OffsetBytes());
    out.jpegAt = w.Append(jpeg);
    out.jpegSize = jpeg.size();
    // Compression 6 with JPEGInterchangeFormat (513) and its length (514) locate the thumbnail;
    // both stay LONG even in BigTIFF.
    const size_t ifd1 = w.Ifd({{259, 3, {6}},
                               {513, 4, {static_cast<uint32_t>(out.jpegAt)}},
                               {514, 4, {static_cast<uint32_t>(jpeg.size())}}},
                              false);
    w.Put(w.NextOf(ifd0), ifd1, w.OffsetBytes());
    // Only now are both IFD offsets known: IFD0's next pointer leads to IFD1, and the header leads
    // to IFD0.
    w.Put(w.FirstIfdAt(), ifd0, w.OffsetBytes());
    out.bytes = std::move(w.bytes);
    return out;
  }
  // The CR2 marker follows the classic header: "CR", version 2.0, then a 4-byte offset at 12 that
  // is filled in at the end.
  if (recipe.cr2) w.bytes.insert(w.bytes.end(), {'C', 'R', 2, 0, 0, 0, 0, 0});
  // An 8 x 8 RGB thumbnail takes 192 bytes; the raw image below is 16 x 16 at 16 bits, 512 bytes.
  const size_t thumb = w.Append(Pixels(8 * 8 * 3, 1));
  size_t raw = 0;
  if (recipe.dng) raw = w.Append(Pixels(16 * 16 * 2, 2));
  size_t exif = 0;
  if (recipe.exif) {
    std::vector<Field> fields = {{33434, 5, {1, 125}}, {37386, 5, {50, 1}}};
    if (recipe.interopLast) fields.push_back({40965, pointer, {0}});
    exif = w.Ifd(fields, false);
  }
  size_t rawIfd = 0;
  if (recipe.dng) {
    // NewSubfileType 0 marks the full-resolution image; photometric 32803 is CFA, with a 2 x 2
    // repeat (33421) and pattern 0 1 1 2 (33422).
    rawIfd = w.Ifd({{254, 4, {0}},
                    {256, 3, {16}},
                    {257, 3, {16}},
                    {258, 3, {16}},
                    {259, 3, {1}},
                    {262, 3, {32803}},
                    {273, offsets, {static_cast<uint32_t>(raw)}},
                    {277, 3, {1}},
                    {278, 3, {16}},
                    {279, offsets, {16 * 16 * 2}},
                    {33421, 3, {2, 2}},
                    {33422, 1, {0, 1, 1, 2}}},
                   false);
  }
  std::vector<Field> ifd0 = {{254, 4, {recipe.dng ? 1u : 0u}},
                             {256, 3, {8}},
                             {257, 3, {8}},
                             {258, 3, {8, 8, 8}},
                             {259, 3, {1}},
                             {262, 3, {2}},
                             {273, offsets, {static_cast<uint32_t>(thumb)}},
                             {277, 3, {3}},
                             {278, 3, {8}},
                             {279, offsets, {8 * 8 * 3}},
                             {282, 5, {72, 1}},
                             {284, 3, {1}}};
  if (recipe.dng) {
    ifd0.push_back({330, pointer, {static_cast<uint32_t>(rawIfd)}});
    ifd0.push_back({50706, 1, {1, 4, 0, 0}});
  }
  if (recipe.exif) ifd0.push_back({34665, pointer, {static_cast<uint32_t>(exif)}});
  if (recipe.gpsLast) ifd0.push_back({34853, pointer, {0}});
  // Values go behind IFD0 only when no JPEG page follows, because the page and its JPEG would
  // otherwise come after them; the page then takes valuesLast instead.
  const size_t first = w.Ifd(ifd0, recipe.valuesLast && !recipe.jpegPage);
  w.Put(w.FirstIfdAt(), first, w.OffsetBytes());
  if (recipe.jpegPage) {
    const Bytes jpeg = Encode(Recipe(16, 16));
    out.jpegAt = w.Append(jpeg);
    out.jpegSize = jpeg.size();
    // Compression 7 (JPEG) and photometric 6 (YCbCr), with one strip spanning the whole JPEG.
    const size_t page = w.Ifd({{256, 3, {16}},
                               {257, 3, {16}},
                               {258, 3, {8, 8, 8}},
                               {259, 3, {7}},
                               {262, 3, {6}},
                               {273, offsets, {static_cast<uint32_t>(out.jpegAt)}},
                               {277, 3, {3}},
                               {278, 3, {16}},
                               {279, offsets, {static_cast<uint32_t>(jpeg.size())}},
                               {282, 5, {72, 1}}},
                              recipe.valuesLast);
    w.Put(w.NextOf(first), page, w.OffsetBytes());
  }
  if (recipe.gpsLast) {
    // GPSVersionID 2.2, a latitude reference and the latitude (three rationals, out of line).
    const size_t gps =
        w.Ifd({{0, 1, {2, 2, 0, 0}}, {1, 2, {'N', 0}}, {2, 5, {47, 1, 22, 1, 3051, 100}}}, true);
    w.Put(w.ValueOf(first, 34853), gps, w.OffsetBytes());
  }
  if (recipe.interopLast) {
    // InteroperabilityIndex "R98" and its version, both inside their entries: the IFD is last.
    const size_t interop = w.Ifd({{1, 2, {'R', '9', '8', 0}}, {2, 7, {'0', '1', '0', '0'}}}, true);
    w.Put(w.ValueOf(exif, 40965), interop, w.OffsetBytes());
  }
  if (recipe.cr2) w.Put(12, first, 4);
  out.bytes = std::move(w.bytes);
  return out;
}

Bytes SharedIfdTiffs(size_t headers, size_t entries) {
  Writer w(false, false);
  // Each header takes 8 bytes (signature and offset), so the shared IFD starts right behind them
  // at 8 * headers.
  const size_t ifd = 8 * headers;
  for (size_t i = 0; i < headers; ++i) {
    w.bytes.insert(w.bytes.end(), {'I', 'I', 42, 0});
    // Each offset is relative to its own header's start, as a reader starting there sees it: with
    // 3 headers the IFD is at 24, and the header at 8 stores 16.
    w.Put(8 * i + 4, static_cast<uint32_t>(ifd - 8 * i), 4);
  }
  w.Put(ifd, static_cast<uint32_t>(entries), 2);
  for (size_t i = 0; i < entries; ++i) {
    const size_t e = ifd + 2 + 12 * i;
    const bool last = i + 1 == entries;
    w.Put(e, static_cast<uint32_t>(40000 + i % 20000), 2);
    // Every entry but the last is a SHORT of count 1 with value 7 inline. The last is a LONG of
    // count 2, which is eight bytes, so its field is an offset, 0xFFFFFF00, far past the end.
    w.Put(e + 2, last ? 4 : 3, 2);
    w.Put(e + 4, last ? 2 : 1, 4);
    w.Put(e + 8, last ? 0xFFFFFF00u : 7, 4);
  }
  w.Put(ifd + 2 + 12 * entries, 0, 4);
  // The size is 8 * headers + 2 + 12 * entries + 4: 12,000 headers and 4,096 entries give 145,158
  // bytes.
  return std::move(w.bytes);
}
