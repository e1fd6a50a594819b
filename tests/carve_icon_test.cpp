// Icon and cursor files under the complete rules: every bitmap depth and PNG images, alone and
// mixed, carved byte for byte at an odd offset between random bytes as one file (their images
// not again), their length the end of the last image; the directory alone refuses what only
// looks like one, and each image must be what the PNG and bitmap measurements accept.
#include <gtest/gtest.h>

#include <random>

#include "base/bytes/byte_reader.h"
#include "carve/carve_buffer.h"
#include "carve/ico/measure_ico.h"
#include "carve/measure.h"
#include "carve/run_ledger.h"
#include "output/output_folder.h"
#include "tests/support/carve_files.h"
#include "tests/support/icon_fixture.h"
#include "tests/support/refusal_print.h"
#include "tests/support/test_util.h"

namespace {

Measurement Measure(const Bytes& b, RuleSet rules = RuleSet::kComplete) {
  return MeasureCandidate(b.data(), b.size(), MeasureRules::Carving(rules), nullptr);
}

struct IconCase {
  std::string name;
  std::vector<IconMemberShape> members;
  bool cursor = false;
  size_t gap = 0;
  int width = 0;  // the largest image's
  int height = 0;
  bool lastStoredFirst = false;
};

void PrintTo(const IconCase& c, std::ostream* os) {
  *os << c.name;
}

class IconVariantTest : public ::testing::TestWithParam<IconCase> {};

TEST_P(IconVariantTest, CarvedOnceByteForByteBetweenRandomBytes) {
  const IconCase& c = GetParam();
  const Bytes icon = MakeIconFile(c.members, c.cursor, c.gap, c.lastStoredFirst);
  const Measurement m = Measure(icon);
  EXPECT_EQ(m.verdict, Verdict::kImage) << RefusalText(m.reason);
  EXPECT_EQ(m.kind, c.cursor ? IMAGE_CUR : IMAGE_ICO);
  EXPECT_EQ(m.length, icon.size());
  EXPECT_EQ(m.width, c.width);
  EXPECT_EQ(m.height, c.height);

  const Bytes data = Concat({RandomBytes(999, 5), icon, RandomBytes(555, 6)});
  const auto files = CarvedFiles(data, RuleSet::kComplete);
  ASSERT_EQ(files.size(), 1u);  // its PNG images are inside it, not carved again
  EXPECT_EQ(files[0].first, c.cursor ? "image_000.cur" : "image_000.ico");
  EXPECT_EQ(files[0].second, icon);
  // The dialog never carves the icon; its PNG images it carves as it always has.
  size_t pngs = 0;
  for (const IconMemberShape& member : c.members) pngs += member.png ? 1 : 0;
  const auto dialog = CarvedFiles(data, RuleSet::kDialog);
  for (const auto& [name, bytes] : dialog) EXPECT_NE(name.substr(name.size() - 4), ".ico");
  EXPECT_EQ(dialog.size(), pngs);
}

INSTANTIATE_TEST_SUITE_P(
    Variants, IconVariantTest,
    ::testing::Values(
        IconCase{"bits1", {{.width = 32, .height = 32, .bits = 1}}, false, 0, 32, 32},
        IconCase{"bits4", {{.width = 16, .height = 16, .bits = 4}}, false, 0, 16, 16},
        IconCase{"bits8", {{.width = 24, .height = 24, .bits = 8}}, false, 0, 24, 24},
        IconCase{"bits24", {{.width = 13, .height = 7, .bits = 24}}, false, 0, 13, 7},
        IconCase{"bits32", {{.width = 48, .height = 48, .bits = 32}}, false, 0, 48, 48},
        IconCase{"png", {{.width = 256, .height = 256, .png = true}}, false, 0, 256, 256},
        IconCase{"mixed",
                 {{.width = 16, .height = 16, .bits = 4},
                  {.width = 32, .height = 32, .bits = 8},
                  {.width = 48, .height = 48, .bits = 32},
                  {.width = 64, .height = 64, .png = true}},
                 false,
                 0,
                 64,
                 64},
        IconCase{"gaps_between_images",
                 {{.width = 16, .height = 16, .bits = 8}, {.width = 20, .height = 20, .png = true}},
                 false,
                 3,
                 20,
                 20},
        // The directory's order is not the images' order: the first entry's image is the last.
        IconCase{"images_stored_last_first",
                 {{.width = 48, .height = 48, .png = true},
                  {.width = 32, .height = 32, .bits = 8},
                  {.width = 16, .height = 16, .bits = 4}},
                 false,
                 2,
                 48,
                 48,
                 true},
        IconCase{"cursor_images_stored_last_first",
                 {{.width = 32, .height = 32, .bits = 32}, {.width = 16, .height = 16, .bits = 1}},
                 true,
                 0,
                 32,
                 32,
                 true},
        IconCase{"cursor", {{.width = 32, .height = 32, .bits = 1}}, true, 0, 32, 32},
        IconCase{"cursor_png", {{.width = 32, .height = 32, .png = true}}, true, 0, 32, 32}),
    [](const auto& p) { return p.param.name; });

struct IconRefusalCase {
  std::string name;
  Bytes bytes;
  Refusal reason;
};

void PrintTo(const IconRefusalCase& c, std::ostream* os) {
  *os << c.name;
}

std::vector<IconRefusalCase> RefusalCases() {
  const Bytes two = MakeIconFile({{.bits = 8}, {.width = 32, .height = 32, .png = true}});
  const Bytes cursor = MakeIconFile({{.width = 32, .height = 32, .bits = 1}}, true);
  constexpr size_t kFirst = 6;
  constexpr size_t kSecond = 6 + 16;
  auto at = [](Bytes b, size_t offset, uint8_t v) {
    b[offset] = v;
    return b;
  };
  auto le16 = [](Bytes b, size_t offset, uint16_t v) {
    PutLe16(b, offset, v);
    return b;
  };
  auto le32 = [](Bytes b, size_t offset, uint32_t v) {
    PutLe32(b, offset, v);
    return b;
  };
  const uint32_t firstOffset = LoadLe32(&two[kFirst + 12]);
  const uint32_t secondOffset = LoadLe32(&two[kSecond + 12]);
  Bytes brokenPng = two;
  brokenPng[secondOffset + 40] ^= 0xFF;  // inside IDAT
  Bytes brokenBitmap = two;
  PutLe16(brokenBitmap, firstOffset + 14, 7);  // bits a pixel
  Bytes shortBitmap = two;
  PutLe32(shortBitmap, firstOffset + 4, 400);  // rows wider than the image holds
  return {
      {"count_past_the_bytes", le16(two, 4, 200), Refusal::kIconShortDirectory},
      {"reserved_byte", at(two, kSecond + 3, 1), Refusal::kIconEntry},
      {"two_planes", le16(two, kFirst + 4, 2), Refusal::kIconEntry},
      {"bit_count_3", le16(two, kFirst + 6, 3), Refusal::kIconEntry},
      {"hotspot_off_the_cursor", le16(cursor, kFirst + 4, 40), Refusal::kIconEntry},
      // A 32 x 32 cursor's hotspot lies at 0 to 31 on each side.
      {"hotspot_x_one_past_the_cursor", le16(cursor, kFirst + 4, 32), Refusal::kIconEntry},
      {"hotspot_y_one_past_the_cursor", le16(cursor, kFirst + 6, 32), Refusal::kIconEntry},
      {"image_of_39_bytes", le32(two, kFirst + 8, 39), Refusal::kIconImageSize},
      {"image_inside_the_directory", le32(two, kSecond + 12, 30), Refusal::kIconImageOffset},
      {"image_past_the_end", le32(two, kSecond + 8, LoadLe32(&two[kSecond + 8]) + 1),
       Refusal::kIconImagePastEnd},
      {"images_overlapping", le32(two, kSecond + 12, secondOffset - 1),
       Refusal::kIconImagesOverlap},
      {"png_image_broken", brokenPng, Refusal::kIconImageNotAnImage},
      {"bitmap_bit_count", brokenBitmap, Refusal::kIconImageNotAnImage},
      {"bitmap_rows_past_the_image", shortBitmap, Refusal::kIconImageNotAnImage},
      {"bitmap_header_size", le32(two, firstOffset, 41), Refusal::kIconImageNotAnImage},
  };
}

class IconRefusalTest : public ::testing::TestWithParam<IconRefusalCase> {};

TEST_P(IconRefusalTest, RefusedWithItsReason) {
  const auto& c = GetParam();
  EXPECT_EQ(Measure(c.bytes).reason, c.reason);
}

INSTANTIATE_TEST_SUITE_P(Refusals, IconRefusalTest, ::testing::ValuesIn(RefusalCases()),
                         [](const auto& p) { return p.param.name; });

// The directory decides before any image is touched: a head holding the directory alone gives
// every refusal the whole bytes give for a broken directory, and a bogus directory in front of
// real images never takes them.
TEST(IconDirectory, DecidedBeforeAnyImageIsRead) {
  for (const IconRefusalCase& c : RefusalCases()) {
    if (c.reason == Refusal::kIconImageNotAnImage) continue;
    SCOPED_TRACE(c.name);
    const uint64_t directory = 6 + 16 * uint64_t{LoadLe16(&c.bytes[4])};
    const Bytes head = Head(c.bytes, std::min<uint64_t>(directory, c.bytes.size()));
    const auto fromHead =
        MeasureFromHead(head.data(), head.size(), c.bytes.size(), RuleSet::kComplete);
    ASSERT_TRUE(fromHead.has_value());
    EXPECT_EQ(fromHead->reason, c.reason);
  }
}

// A cursor's hotspot may lie on any of its pixels, the last row's last one too.
TEST(IconDirectory, CursorHotspotOnItsLastPixel) {
  Bytes cursor = MakeIconFile({{.width = 32, .height = 32, .bits = 1}}, true);
  PutLe16(cursor, 6 + 4, 31);
  PutLe16(cursor, 6 + 6, 31);
  const Measurement m = Measure(cursor);
  EXPECT_EQ(m.verdict, Verdict::kImage) << RefusalText(m.reason);
  EXPECT_EQ(m.length, cursor.size());
}

// A lead 00 00 01 00 N 00 in the middle of ordinary binary data (a table of small numbers) is
// refused, and the PNG behind it is still carved.
TEST(IconDirectory, LeadsInBinaryDataAreNoIcons) {
  Bytes table;
  for (uint32_t i = 0; i < 4000; ++i) {
    Bytes entry(8, 0);
    PutLe32(entry, 0, 0x10000);  // 00 00 01 00
    PutLe32(entry, 4, i % 300);
    table.insert(table.end(), entry.begin(), entry.end());
  }
  const Bytes png = MakeIconMember({.width = 8, .height = 8, .png = true});
  const auto files = CarvedFiles(Concat({table, png, table}), RuleSet::kComplete);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].second, png);
}

}  // namespace
