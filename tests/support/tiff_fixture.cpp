#include "tests/support/tiff_fixture.h"

#include <algorithm>
#include <vector>

#include "tests/support/jpeg_fixture.h"

namespace {

struct Field {
  uint16_t tag;
  uint16_t type;  // 1 BYTE, 3 SHORT, 4 LONG, 5 RATIONAL
  std::vector<uint32_t> values;
};

class Writer {
 public:
  explicit Writer(bool big) : m_big(big) {}
  Bytes bytes;

  void Put(size_t at, uint32_t v, int n) {
    if (bytes.size() < at + static_cast<size_t>(n)) bytes.resize(at + static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      const int shift = 8 * (m_big ? n - 1 - i : i);
      bytes[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> shift);
    }
  }
  size_t Append(const Bytes& b) {
    if (bytes.size() % 2 != 0) bytes.push_back(0);  // word boundaries, as writers keep them
    const size_t at = bytes.size();
    bytes.insert(bytes.end(), b.begin(), b.end());
    return at;
  }
  static int Size(uint16_t type) { return type == 1 ? 1 : type == 3 ? 2 : type == 5 ? 8 : 4; }
  // Writes an IFD with fields (sorted by tag) at the end; values that do not fit in 4 bytes go
  // behind it with valuesBehind, else before it. Returns its offset; the next-IFD field is at
  // offset + 2 + 12 n.
  size_t Ifd(std::vector<Field> fields, bool valuesBehind) {
    std::sort(fields.begin(), fields.end(), [](auto& a, auto& b) { return a.tag < b.tag; });
    std::vector<size_t> outOfLine(fields.size(), 0);
    if (!valuesBehind) {
      for (size_t i = 0; i < fields.size(); ++i) outOfLine[i] = Values(fields[i]);
    }
    if (bytes.size() % 2 != 0) bytes.push_back(0);
    const size_t at = bytes.size();
    Put(at, static_cast<uint32_t>(fields.size()), 2);
    Put(at + 2 + 12 * fields.size(), 0, 4);
    if (valuesBehind) {
      for (size_t i = 0; i < fields.size(); ++i) outOfLine[i] = Values(fields[i]);
    }
    for (size_t i = 0; i < fields.size(); ++i) {
      const Field& f = fields[i];
      const size_t e = at + 2 + 12 * i;
      Put(e, f.tag, 2);
      Put(e + 2, f.type, 2);
      Put(e + 4, static_cast<uint32_t>(f.values.size() / (f.type == 5 ? 2 : 1)), 4);
      if (outOfLine[i] != 0) {
        Put(e + 8, static_cast<uint32_t>(outOfLine[i]), 4);
      } else {
        for (size_t k = 0; k < f.values.size(); ++k) {
          Put(e + 8 + k * static_cast<size_t>(Size(f.type)), f.values[k], Size(f.type));
        }
      }
    }
    return at;
  }

 private:
  // The out-of-line bytes of f at the end, or 0 when its values fit in the entry.
  size_t Values(const Field& f) {
    const int unit = f.type == 5 ? 4 : Size(f.type);
    if (f.values.size() * static_cast<size_t>(unit) <= 4) return 0;
    if (bytes.size() % 2 != 0) bytes.push_back(0);
    const size_t at = bytes.size();
    for (size_t k = 0; k < f.values.size(); ++k) {
      Put(at + k * static_cast<size_t>(unit), f.values[k], unit);
    }
    return at;
  }
  bool m_big;
};

Bytes Pixels(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

}  // namespace

TiffFixture MakeTiff(const TiffRecipe& recipe) {
  Writer w(recipe.bigEndian);
  TiffFixture out;
  w.bytes = recipe.bigEndian ? Bytes{'M', 'M', 0, 42} : Bytes{'I', 'I', 42, 0};
  w.Put(4, 0, 4);  // the first IFD's offset, set below
  if (recipe.exifBlock) {
    const Bytes jpeg = Encode(Recipe(16, 16));
    const size_t exif = w.Ifd({{33434, 5, {1, 125}}}, false);
    const size_t ifd0 = w.Ifd({{274, 3, {1}}, {282, 5, {72, 1}}, {34665, 4, {0}}}, false);
    w.Put(ifd0 + 2 + 12 * 2 + 8, static_cast<uint32_t>(exif), 4);
    out.jpegAt = w.Append(jpeg);
    out.jpegSize = jpeg.size();
    const size_t ifd1 = w.Ifd({{259, 3, {6}},
                               {513, 4, {static_cast<uint32_t>(out.jpegAt)}},
                               {514, 4, {static_cast<uint32_t>(jpeg.size())}}},
                              false);
    w.Put(ifd0 + 2 + 12 * 3, static_cast<uint32_t>(ifd1), 4);
    w.Put(4, static_cast<uint32_t>(ifd0), 4);
    out.bytes = std::move(w.bytes);
    return out;
  }
  if (recipe.cr2) w.bytes.insert(w.bytes.end(), {'C', 'R', 2, 0, 0, 0, 0, 0});
  const size_t thumb = w.Append(Pixels(8 * 8 * 3, 1));
  size_t raw = 0;
  if (recipe.dng) raw = w.Append(Pixels(16 * 16 * 2, 2));
  size_t exif = 0;
  if (recipe.exif) exif = w.Ifd({{33434, 5, {1, 125}}, {37386, 5, {50, 1}}}, false);
  size_t rawIfd = 0;
  if (recipe.dng) {
    rawIfd = w.Ifd({{254, 4, {0}},
                    {256, 3, {16}},
                    {257, 3, {16}},
                    {258, 3, {16}},
                    {259, 3, {1}},
                    {262, 3, {32803}},
                    {273, 4, {static_cast<uint32_t>(raw)}},
                    {277, 3, {1}},
                    {278, 3, {16}},
                    {279, 4, {16 * 16 * 2}},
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
                             {273, 4, {static_cast<uint32_t>(thumb)}},
                             {277, 3, {3}},
                             {278, 3, {8}},
                             {279, 4, {8 * 8 * 3}},
                             {282, 5, {72, 1}},
                             {284, 3, {1}}};
  if (recipe.dng) {
    ifd0.push_back({330, 4, {static_cast<uint32_t>(rawIfd)}});
    ifd0.push_back({50706, 1, {1, 4, 0, 0}});
  }
  if (recipe.exif) ifd0.push_back({34665, 4, {static_cast<uint32_t>(exif)}});
  const size_t entries0 = ifd0.size();
  const size_t first = w.Ifd(ifd0, recipe.valuesLast && !recipe.jpegPage);
  w.Put(4, static_cast<uint32_t>(first), 4);
  if (recipe.jpegPage) {
    const Bytes jpeg = Encode(Recipe(16, 16));
    out.jpegAt = w.Append(jpeg);
    out.jpegSize = jpeg.size();
    const size_t page = w.Ifd({{256, 3, {16}},
                               {257, 3, {16}},
                               {258, 3, {8, 8, 8}},
                               {259, 3, {7}},
                               {262, 3, {6}},
                               {273, 4, {static_cast<uint32_t>(out.jpegAt)}},
                               {277, 3, {3}},
                               {278, 3, {16}},
                               {279, 4, {static_cast<uint32_t>(jpeg.size())}},
                               {282, 5, {72, 1}}},
                              recipe.valuesLast);
    w.Put(first + 2 + 12 * entries0, static_cast<uint32_t>(page), 4);
  }
  if (recipe.cr2) w.Put(12, static_cast<uint32_t>(first), 4);
  out.bytes = std::move(w.bytes);
  return out;
}

Bytes SharedIfdTiffs(size_t headers, size_t entries) {
  Writer w(false);
  const size_t ifd = 8 * headers;
  for (size_t i = 0; i < headers; ++i) {
    w.bytes.insert(w.bytes.end(), {'I', 'I', 42, 0});
    w.Put(8 * i + 4, static_cast<uint32_t>(ifd - 8 * i), 4);
  }
  w.Put(ifd, static_cast<uint32_t>(entries), 2);
  for (size_t i = 0; i < entries; ++i) {
    const size_t e = ifd + 2 + 12 * i;
    const bool last = i + 1 == entries;
    w.Put(e, static_cast<uint32_t>(40000 + i % 20000), 2);
    w.Put(e + 2, last ? 4 : 3, 2);
    w.Put(e + 4, last ? 2 : 1, 4);
    w.Put(e + 8, last ? 0xFFFFFF00u : 7, 4);
  }
  w.Put(ifd + 2 + 12 * entries, 0, 4);
  return std::move(w.bytes);
}
