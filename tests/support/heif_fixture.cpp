#include "tests/support/heif_fixture.h"

#include <algorithm>

namespace {

// v in bytes big-endian bytes: zeros in front of its eight where more are asked.
void PutBe(Bytes& b, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    b.push_back(i >= 8 ? 0 : static_cast<uint8_t>(v >> (8 * i)));
  }
}

void Put4cc(Bytes& b, const std::string& fourcc) {
  b.insert(b.end(), fourcc.begin(), fourcc.begin() + 4);
}

// A box; large: its size in the 64-bit field behind the type (the 32-bit field holds 1).
Bytes MakeBox(const std::string& type, const Bytes& contents, bool large = false) {
  Bytes b;
  PutBe(b, large ? 1 : 8 + contents.size(), 4);
  Put4cc(b, type);
  if (large) PutBe(b, 16 + contents.size(), 8);
  b.insert(b.end(), contents.begin(), contents.end());
  return b;
}

Bytes FullBox(const std::string& type, int version, const Bytes& contents, bool large = false) {
  Bytes c;
  PutBe(c, static_cast<uint64_t>(version), 1);
  PutBe(c, 0, 3);
  c.insert(c.end(), contents.begin(), contents.end());
  return MakeBox(type, c, large);
}

// Two file items of two extents each, at offsets into the data box, plus the idat item.
Bytes ItemLocations(const HeifRecipe& r, uint64_t dataAt, const std::vector<uint64_t>& lengths) {
  Bytes c;
  const int idSize = r.ilocVersion < 2 ? 2 : 4;
  PutBe(c, static_cast<uint64_t>(r.ilocOffsetBytes << 4 | r.ilocLengthBytes), 1);
  PutBe(c, static_cast<uint64_t>(r.ilocBaseBytes << 4), 1);  // index_size 0
  PutBe(c, r.idatItem ? 3 : 2, idSize);
  uint64_t at = dataAt;
  for (uint64_t item = 1; item <= 2; ++item) {
    PutBe(c, item, idSize);
    if (r.ilocVersion >= 1) PutBe(c, 0, 2);  // construction method 0: the file
    PutBe(c, 0, 2);                          // this file
    PutBe(c, at, r.ilocBaseBytes);           // base offset
    PutBe(c, 2, 2);                          // two extents, one behind the other
    uint64_t within = r.ilocBaseBytes == 0 ? at : 0;
    for (size_t e = 0; e < 2; ++e) {
      const uint64_t length = lengths[2 * (item - 1) + e];
      PutBe(c, within, r.ilocOffsetBytes);
      PutBe(c, length, r.ilocLengthBytes);
      within += length;
    }
    at = r.ilocBaseBytes == 0 ? within : at + within;
  }
  if (r.idatItem) {
    PutBe(c, 3, idSize);
    PutBe(c, 1, 2);  // construction method 1: inside "idat"
    PutBe(c, 0, 2);
    PutBe(c, 0, r.ilocBaseBytes);
    PutBe(c, 1, 2);
    PutBe(c, 0, r.ilocOffsetBytes);
    PutBe(c, 6, r.ilocLengthBytes);
  }
  return FullBox("iloc", r.ilocVersion, c, r.largeInMeta);
}

}  // namespace

HeifFixture MakeHeifBoxes(const HeifRecipe& r) {
  Bytes ftypContents;
  Put4cc(ftypContents, r.major);
  PutBe(ftypContents, 0, 4);
  for (const std::string& brand : r.compatible) Put4cc(ftypContents, brand);
  const Bytes ftyp = MakeBox("ftyp", ftypContents);
  const std::vector<uint64_t> lengths = {40, 24, 32, 16};
  Bytes payload;
  for (uint64_t i = 0; i < 112; ++i) payload.push_back(static_cast<uint8_t>(i * 13 + 5));
  const uint64_t dataHeader = r.largeSize ? 16 : 8;
  // The meta box's size does not depend on where the data lies (fixed-size fields), so build it
  // once to learn it, then again with the data's offset.
  const auto meta = [&](uint64_t dataAt) {
    Bytes handler;
    PutBe(handler, 0, 4);
    Put4cc(handler, r.handler);
    PutBe(handler, 0, 12);
    handler.push_back(0);
    Bytes pitm;
    PutBe(pitm, 1, 2);
    Bytes contents = FullBox("hdlr", 0, handler, r.largeInMeta);
    const Bytes p = FullBox("pitm", 0, pitm, r.largeInMeta);
    contents.insert(contents.end(), p.begin(), p.end());
    const Bytes iloc = ItemLocations(r, dataAt, lengths);
    contents.insert(contents.end(), iloc.begin(), iloc.end());
    if (r.idatItem) {
      const Bytes idat = MakeBox("idat", {1, 2, 3, 4, 5, 6}, r.largeInMeta);
      contents.insert(contents.end(), idat.begin(), idat.end());
    }
    return FullBox("meta", 0, contents, r.largeMeta);
  };
  const size_t metaSize = meta(0).size();
  const Bytes data = MakeBox("mdat", payload, r.largeSize);
  HeifFixture out;
  if (r.mdatFirst) {
    const Bytes m = meta(ftyp.size() + dataHeader);
    out.bytes = Concat({ftyp, data, m});
  } else {
    const Bytes m = meta(ftyp.size() + metaSize + dataHeader);
    out.bytes = Concat({ftyp, m, data});
  }
  out.length = out.bytes.size();
  if (r.trailingFree) out.bytes = Concat({out.bytes, MakeBox("free", Bytes(20, 0))});
  return out;
}

Bytes FtypsBeforeOneIloc(size_t ftyps, size_t extents, bool lastToEnd, size_t dataBehind) {
  Bytes b;
  for (size_t i = 0; i < ftyps; ++i) {
    Bytes brands;
    Put4cc(brands, "heic");
    PutBe(brands, 0, 4);
    Put4cc(brands, "mif1");
    const Bytes ftyp = MakeBox("ftyp", brands);
    b.insert(b.end(), ftyp.begin(), ftyp.end());
  }
  Bytes handler;
  PutBe(handler, 0, 4);
  Put4cc(handler, "pict");
  PutBe(handler, 0, 12);
  PutBe(handler, 0, 1);
  Bytes locations;
  PutBe(locations, 0x44, 1);  // offset_size 4, length_size 4
  PutBe(locations, 0x00, 1);  // no base offset, no index
  constexpr size_t kPerItem = 65535;
  const size_t items = std::max<size_t>(1, (extents + kPerItem - 1) / kPerItem);
  PutBe(locations, items, 2);
  size_t left = std::max<size_t>(1, extents);
  for (size_t item = 1; item <= items; ++item) {
    const size_t n = std::min(left, kPerItem);
    left -= n;
    PutBe(locations, item, 2);
    PutBe(locations, 0, 2);  // this file
    PutBe(locations, n, 2);
    for (size_t e = 0; e < n; ++e) {
      PutBe(locations, 0, 4);
      PutBe(locations, lastToEnd && item == items && e + 1 == n ? 0 : 1,
            4);  // the last: to the end
    }
  }
  Bytes meta;
  PutBe(meta, 0, 4);
  const Bytes hdlr = FullBox("hdlr", 0, handler);
  const Bytes iloc = FullBox("iloc", 0, locations);
  meta.insert(meta.end(), hdlr.begin(), hdlr.end());
  meta.insert(meta.end(), iloc.begin(), iloc.end());
  const Bytes box = MakeBox("meta", meta);
  const size_t metaAt = b.size();
  b.insert(b.end(), box.begin(), box.end());
  if (dataBehind != 0) {
    // meta's header and version, "hdlr", iloc's header and version, then the sizes, the item
    // count and the first item's id, reference and extent count: its first extent's offset.
    const size_t firstOffset = metaAt + 12 + hdlr.size() + 12 + 10;
    const size_t data = b.size() + 8 + 10;
    for (int i = 0; i < 4; ++i)
      b[firstOffset + static_cast<size_t>(i)] = static_cast<uint8_t>(data >> (24 - 8 * i));
    const Bytes mdat = MakeBox("mdat", Bytes(dataBehind, 0x5A));
    b.insert(b.end(), mdat.begin(), mdat.end());
  }
  return b;
}
