/*
 * Tests how group directories of icons and cursors are parsed and turned into .ico or .cur files.
 * ParseIconGroup turns group bytes into a type and a list of entries. BuildIconFile takes that
 * list, a cursor flag and a lookup from image id to a span, and yields a header, image spans into
 * the module's bytes, a skipped count and a total size. Whole joins header and images as the file
 * is written, so expected files can be compared byte for byte. Hostile groups check that unusable
 * entries are counted instead of kept, and that work follows the entries present, not declared
 * counts or sizes.
 */
#include "commands/icon_file.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "base/bytes/byte_reader.h"
#include "pe/icon_group.h"
#include "tests/support/pe_writer.h"
#include "tests/support/png_fixture.h"

namespace {

// An icon image as a module stores it: a DIB without file header.
Bytes Dib(int32_t width, int32_t height, uint16_t bits) {
  // The first 14 bytes of a BMP are its file header; dropping them leaves the DIB starting at its
  // info header.
  const Bytes bmp = MakeBmp(width, height, bits);
  return Bytes(bmp.begin() + 14, bmp.end());
}

// The images of a module by number.
IconImageLookup Lookup(const std::map<uint16_t, Bytes>& images) {
  // The map is captured by reference, so it must outlive the lookup and every IconFile built with
  // it, because their images span the map's bytes. An absent id gives nullopt.
  return [&images](uint16_t id) -> std::optional<std::span<const uint8_t>> {
    const auto it = images.find(id);
    if (it == images.end()) return std::nullopt;
    return std::span<const uint8_t>(it->second);
  };
}

// The file as it goes to disk.
Bytes Whole(const IconFile& file) {
  // The header's offsets assume exactly this layout: header first, then the images in list order.
  Bytes out = file.header;
  for (const auto image : file.images) out.insert(out.end(), image.begin(), image.end());
  return out;
}

// A group that does not parse records a failure and yields an empty IconFile rather than
// dereferencing an empty optional.
IconFile Build(const Bytes& group, bool cursor, const std::map<uint16_t, Bytes>& images) {
  const auto parsed = ParseIconGroup(group);
  EXPECT_TRUE(parsed.has_value());
  return parsed ? BuildIconFile(*parsed, cursor, Lookup(images)) : IconFile{};
}

// Little-endian reads at offsets the tests have already sized the bytes to hold.
uint16_t Le16(const Bytes& b, size_t at) {
  return *ReadLe16(b.data(), b.size(), at);
}
uint32_t Le32(const Bytes& b, size_t at) {
  return *ReadLe32(b.data(), b.size(), at);
}

TEST(IconGroup, ReadsEveryEntryAsStored) {
  const Bytes group = MakeIconGroup(
      false,
      {{.id = 7, .width = 48, .height = 32, .bitCount = 8, .bytesInRes = 1234, .colorCount = 16},
       {.id = 9, .width = 0, .height = 0}});
  const auto parsed = ParseIconGroup(group);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->type, 1);
  EXPECT_EQ(parsed->cutOff, 0u);
  ASSERT_EQ(parsed->entries.size(), 2u);
  const IconGroupEntry& e = parsed->entries[0];
  EXPECT_EQ(e.width, 48);
  EXPECT_EQ(e.height, 32);
  EXPECT_EQ(e.colorCount, 16);
  EXPECT_EQ(e.planes, 1);
  EXPECT_EQ(e.bitCount, 8);
  EXPECT_EQ(e.bytesInRes, 1234u);
  EXPECT_EQ(e.id, 7);
  EXPECT_EQ(parsed->entries[1].id, 9);

  // A cursor group stores the height doubled for image and mask, so a 32x32 entry reads back with
  // cursorHeight 64.
  const auto cursor = ParseIconGroup(MakeIconGroup(true, {{.id = 3, .width = 32, .height = 32}}));
  ASSERT_TRUE(cursor);
  EXPECT_EQ(cursor->type, 2);
  EXPECT_EQ(cursor->entries[0].cursorWidth, 32);
  EXPECT_EQ(cursor->entries[0].cursorHeight, 64);
}

// Each of these is refused: no bytes, five bytes (short of the six-byte header), a nonzero first
// reserved byte, and a bitmap.
TEST(IconGroup, WhatIsNoGroupDirectory) {
  EXPECT_FALSE(ParseIconGroup(Bytes{}));
  EXPECT_FALSE(ParseIconGroup(Bytes{0, 0, 1, 0, 1}));  // shorter than the header
  Bytes reserved = MakeIconGroup(false, {{.id = 1}});
  reserved[0] = 1;
  EXPECT_FALSE(ParseIconGroup(reserved));
  EXPECT_FALSE(ParseIconGroup(MakeBmp(2, 2, 24)));
  // A header alone is a group without images.
  const auto empty = ParseIconGroup(MakeIconGroup(false, {}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->entries.empty());
}

// Image 3 is in the map but not in the group, so it never appears. The group lists id 2 before id
// 1, so the PNG comes first.
TEST(IconFile, IconGroupBecomesAnIcoFileByteForByte) {
  const Bytes a = Dib(16, 16, 32);
  const Bytes b = MakePng();
  const std::map<uint16_t, Bytes> images = {{1, a}, {2, b}, {3, Dib(8, 8, 4)}};
  // The group's own size figures are wrong on purpose: the image's size is what counts.
  const Bytes group = MakeIconGroup(
      false, {{.id = 2, .width = 0, .height = 0, .bitCount = 32, .bytesInRes = 5},
              {.id = 1, .width = 16, .height = 16, .bitCount = 32, .bytesInRes = 0xFFFFFFFF}});
  const IconFile file = Build(group, false, images);
  EXPECT_EQ(file.skipped, 0u);
  ASSERT_EQ(file.images.size(), 2u);

  // Six-byte header: reserved 0, type 1 for an icon, count 2.
  Bytes expected = {0, 0, 1, 0, 2, 0};
  // Each 16-byte entry holds width, height, colour count, a reserved byte, planes 1 at 4, bit
  // count at 6, size at 8 and offset at 12.
  const auto entry = [&](uint8_t w, uint8_t h, uint16_t bits, uint32_t size, uint32_t offset) {
    Bytes e(16, 0);
    e[0] = w;
    e[1] = h;
    PutLe16(e, 4, 1);
    PutLe16(e, 6, bits);
    PutLe32(e, 8, size);
    PutLe32(e, 12, offset);
    expected.insert(expected.end(), e.begin(), e.end());
  };
  // The images start after the header and two entries, at 6 + 32 = 38. The second image follows at
  // 38 plus the PNG's size, and each size is the image's real length, not bytesInRes.
  const auto first = static_cast<uint32_t>(6 + 2 * 16);
  entry(0, 0, 32, static_cast<uint32_t>(b.size()), first);
  entry(16, 16, 32, static_cast<uint32_t>(a.size()), first + static_cast<uint32_t>(b.size()));
  expected = Concat({expected, b, a});
  EXPECT_EQ(Whole(file), expected);
  EXPECT_EQ(file.size, expected.size());
  // The images are the module's bytes, not copies.
  EXPECT_EQ(file.images[0].data(), images.at(2).data());
}

TEST(IconFile, CursorHotspotMovesIntoTheEntry) {
  const Bytes dib = Dib(32, 64, 1);  // image and mask: twice the height
  // The cursor member is a four-byte hotspot, x then y, followed by the DIB. The file moves the
  // hotspot into entry bytes 4 to 7 and stores only the DIB.
  const Bytes member = MakeCursorImage(5, 27, dib);
  const std::map<uint16_t, Bytes> images = {{4, member}};
  const IconFile file = Build(
      MakeIconGroup(true, {{.id = 4, .width = 32, .height = 32, .bitCount = 1}}), true, images);
  ASSERT_EQ(file.images.size(), 1u);
  const Bytes whole = Whole(file);
  ASSERT_EQ(whole.size(), 6u + 16 + dib.size());
  EXPECT_EQ(Le16(whole, 0), 0);
  EXPECT_EQ(Le16(whole, 2), 2);  // a cursor file
  EXPECT_EQ(Le16(whole, 4), 1);
  EXPECT_EQ(whole[6], 32);  // width
  EXPECT_EQ(whole[7], 32);  // the group's doubled height, halved
  EXPECT_EQ(whole[8], 0);   // no colour count in a cursor group
  EXPECT_EQ(whole[9], 0);
  EXPECT_EQ(Le16(whole, 10), 5);   // hotspot x
  EXPECT_EQ(Le16(whole, 12), 27);  // hotspot y
  EXPECT_EQ(Le32(whole, 14), dib.size());
  // The DIB starts at 22: the six-byte header plus one 16-byte entry.
  EXPECT_EQ(Le32(whole, 18), 22u);
  EXPECT_EQ(Bytes(whole.begin() + 22, whole.end()), dib);
}

// Groups a module may hold by damage or on purpose: what is usable goes into the file, the
// rest is counted, and nothing grows with what the group merely declares.
struct HostileCase {
  const char* name;
  bool cursor;
  std::function<Bytes()> group;
  std::vector<uint16_t> kept;  // ids of the images in the file, in order
  // The number of entries the builder leaves out of the file.
  uint32_t skipped;
};
void PrintTo(const HostileCase& c, std::ostream* os) {
  *os << c.name;
}

class HostileGroupTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileGroupTest, KeepsWhatIsUsableAndCountsTheRest) {
  const auto& c = GetParam();
  // Image 3 is empty and image 5 holds only four bytes. For cursors, 1 and 2 get a hotspot prefix,
  // so 5 is no longer than a hotspot alone.
  std::map<uint16_t, Bytes> images = {
      {1, Dib(4, 4, 24)}, {2, Dib(8, 8, 8)}, {3, Bytes{}}, {5, Bytes{1, 2, 3, 4}}};
  if (c.cursor) {
    images[1] = MakeCursorImage(1, 1, images[1]);
    images[2] = MakeCursorImage(2, 2, images[2]);
  }
  const IconFile file = Build(c.group(), c.cursor, images);
  EXPECT_EQ(file.skipped, c.skipped);
  ASSERT_EQ(file.images.size(), c.kept.size());
  const Bytes whole = Whole(file);
  ASSERT_EQ(Le16(whole, 4), c.kept.size());
  EXPECT_EQ(file.header.size(), 6 + 16 * c.kept.size());
  for (size_t i = 0; i < c.kept.size(); ++i) {
    const Bytes& member = images.at(c.kept[i]);
    // A cursor's file image is the member without its four hotspot bytes.
    const Bytes image(member.begin() + (c.cursor ? 4 : 0), member.end());
    const uint32_t size = Le32(whole, 6 + 16 * i + 8);
    const uint32_t offset = Le32(whole, 6 + 16 * i + 12);
    // The sum is widened to 64 bits so offset + size cannot wrap before it is compared.
    ASSERT_LE(uint64_t{offset} + size, whole.size());
    EXPECT_EQ(Bytes(whole.begin() + offset, whole.begin() + offset + size), image) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Groups, HostileGroupTest,
    ::testing::Values(HostileCase{"count_larger_than_its_bytes",
                                  false,
                                  [] {
                                    // The declared count is 65535 but the bytes hold two entries:
                                    // both are kept and the other 65535 - 2 = 65533 are counted as
                                    // skipped.
                                    return MakeIconGroup(false, {{.id = 1}, {.id = 2}}, 65535);
                                  },
                                  {1, 2},
                                  65533},
                      HostileCase{"entry_cut_in_half",
                                  false,
                                  [] {
                                    Bytes g = MakeIconGroup(false, {{.id = 1}, {.id = 2}});
                                    // Seven bytes off the end leave only part of the second entry,
                                    // so that entry is skipped and the first is kept.
                                    g.resize(g.size() - 7);
                                    return g;
                                  },
                                  {1},
                                  1},
                      HostileCase{
                          "missing_ids",
                          false,
                          [] {
                            // Ids 9 and 400 have no image, so only 2 is kept and two are skipped.
                            return MakeIconGroup(false, {{.id = 9}, {.id = 2}, {.id = 400}});
                          },
                          {2},
                          2},
                      HostileCase{"an_id_named_twice",
                                  false,
                                  [] {
                                    // The repeated id counts once as skipped; the file keeps 1 and
                                    // 2 in their first order.
                                    return MakeIconGroup(false, {{.id = 1}, {.id = 2}, {.id = 1}});
                                  },
                                  {1, 2},
                                  1},
                      HostileCase{"empty_image",
                                  false,
                                  [] {
                                    // Id 3 maps to an empty image, which is skipped.
                                    return MakeIconGroup(false, {{.id = 3}, {.id = 1}});
                                  },
                                  {1},
                                  1},
                      HostileCase{"huge_declared_sizes",
                                  false,
                                  [] {
                                    // Declared sizes play no part: both images are kept at their
                                    // real lengths and nothing is skipped.
                                    return MakeIconGroup(false,
                                                         {{.id = 1, .bytesInRes = 0xFFFFFFFF},
                                                          {.id = 2, .bytesInRes = 0x80000000}});
                                  },
                                  {1, 2},
                                  0},
                      HostileCase{"cursor_image_no_longer_than_its_hotspot",
                                  true,
                                  [] {
                                    // As a cursor, 5's four bytes are no longer than the hotspot
                                    // and 3 is empty, so only 2 is kept.
                                    return MakeIconGroup(true, {{.id = 5}, {.id = 2}, {.id = 3}});
                                  },
                                  {2},
                                  2},
                      HostileCase{"nothing_usable",
                                  true,
                                  [] {
                                    // 3 is empty and 77 is absent, so the file is a six-byte
                                    // header with a count of 0.
                                    return MakeIconGroup(true, {{.id = 3}, {.id = 77}});
                                  },
                                  {},
                                  2}),
    [](const auto& p) { return std::string(p.param.name); });

// Offsets and sizes are 32-bit: an image that would end past 4 GiB is left out, not wrapped.
// The images here are only spans; nothing reads their bytes for an icon.
TEST(IconFile, ImagesPastWhatOffsetsCanReachAreLeftOut) {
  // Ids 1 and 2 each get a 3 GiB span over one byte. The first ends at 38 + 3 GiB, but a second
  // would end past 2^32, so it is skipped. Id 9's single byte then takes offset 38 + 3 GiB, which
  // is read back from the second entry at 6 + 16 + 12.
  static const uint8_t byte = 0;
  const std::span<const uint8_t> big(&byte, size_t{3} << 30);
  const auto lookup = [&](uint16_t id) -> std::optional<std::span<const uint8_t>> {
    return id == 9 ? std::span<const uint8_t>(&byte, 1) : big;
  };
  const auto group = ParseIconGroup(MakeIconGroup(false, {{.id = 1}, {.id = 2}, {.id = 9}}));
  ASSERT_TRUE(group);
  const IconFile file = BuildIconFile(*group, false, lookup);
  EXPECT_EQ(file.skipped, 1u);
  ASSERT_EQ(file.images.size(), 2u);
  EXPECT_EQ(file.size, 6 + 2 * 16 + big.size() + 1);
  EXPECT_LE(file.size, uint64_t{UINT32_MAX});
  EXPECT_EQ(Le32(file.header, 6 + 16 + 12), 6 + 2 * 16 + big.size());
}

// The most a group can ask for is bounded by the entries it holds: the header and the list of
// images, never anything its declared sizes claim.
TEST(IconFile, WorkFollowsTheEntriesTheBytesHold) {
  // Every 16-bit id is used, each declaring 0xFFFFFFFF bytes. The lookup must run exactly once per
  // entry, and the size must be the header, 6 + 16 * 65535 bytes, plus 65535 copies of the
  // one-pixel DIB.
  std::vector<GroupImage> all;
  for (uint32_t id = 1; id <= 65535; ++id) {
    all.push_back({.id = static_cast<uint16_t>(id), .bytesInRes = 0xFFFFFFFF});
  }
  const Bytes one = Dib(1, 1, 24);
  size_t looked = 0;
  const auto lookup = [&](uint16_t) -> std::optional<std::span<const uint8_t>> {
    ++looked;
    return std::span<const uint8_t>(one);
  };
  const auto group = ParseIconGroup(MakeIconGroup(false, all));
  ASSERT_TRUE(group);
  const IconFile file = BuildIconFile(*group, false, lookup);
  EXPECT_EQ(looked, 65535u);
  EXPECT_EQ(file.images.size(), 65535u);
  EXPECT_EQ(file.header.size(), 6u + 16 * 65535);
  EXPECT_EQ(file.size, file.header.size() + 65535 * one.size());
}

}  // namespace
