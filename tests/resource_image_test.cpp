/*
 * Tests three helpers: BitmapPixelOffset and MakeBitmapFileHeader, which take a bare DIB resource
 * and give the offset of its pixels and a 14-byte "BM" file header; MakeSafeName, which turns any
 * resource name into a single escaped file name; and ClassifyResource, which recognises a bitmap
 * file at the start of a buffer and gives its declared length. Dib writes only the header fields
 * the offset depends on. Each expected offset is therefore 14 plus the header plus any colour
 * table or masks. Each parameterised case is labelled by its name field, both in test names and in
 * failure output.
 */
#include "commands/resource_image.h"

#include <gtest/gtest.h>

#include "commands/safe_name.h"
#include "tests/support/pe_writer.h"

namespace {

// Reads four bytes little-endian. The top byte is widened before its shift, so a value of 0x80 or
// more is not shifted into an int's sign bit.
uint32_t LoadLe32ForTest(const Bytes& b, size_t at) {
  return static_cast<uint32_t>(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16)) |
         (static_cast<uint32_t>(b[at + 3]) << 24);
}

// A DIB of total bytes: an information header of headerSize (a core header when 12) with the
// given bit count, compression and colour count.
Bytes Dib(uint32_t headerSize, uint16_t bits, uint32_t compression, uint32_t used, uint32_t total) {
  // Every byte not set below stays 0x11, so the resource has exactly total bytes, and the palette
  // and pixels are filler.
  Bytes b(total, 0x11);
  // Under 4 bytes there is no room even for the header size; the 3-byte and empty cases rely on
  // this.
  if (total < 4) return b;
  PutLe32(b, 0, headerSize);
  // The 12-byte core header has 16-bit width and height, so planes and bit count sit at 8 and 10,
  // and there is no compression or colour count.
  if (headerSize == 12 && total >= 12) {
    PutLe16(b, 8, 1);
    PutLe16(b, 10, bits);
  } else if (total >= 40) {
    // Every larger header (40, 108, 124) keeps planes at 12, bit count at 14, compression at 16
    // and colours used at 32. A total under 40 leaves them as filler.
    PutLe16(b, 12, 1);
    PutLe16(b, 14, bits);
    PutLe32(b, 16, compression);
    PutLe32(b, 32, used);
  }
  return b;
}

// The offset is counted from the start of a file with the 14-byte header in front, or is nullopt
// where no header can be made.
struct OffsetCase {
  const char* name;
  Bytes dib;
  std::optional<uint32_t> offset;
};
// Lets gtest print a failing parameter by its name rather than as raw bytes.
void PrintTo(const OffsetCase& c, std::ostream* os) {
  *os << c.name;
}

class BitmapOffsetTest : public ::testing::TestWithParam<OffsetCase> {};

TEST_P(BitmapOffsetTest, IsWhereThePixelsStart) {
  const auto& c = GetParam();
  EXPECT_EQ(BitmapPixelOffset(c.dib.data(), static_cast<uint32_t>(c.dib.size())), c.offset);
  const auto header = MakeBitmapFileHeader(c.dib.data(), static_cast<uint32_t>(c.dib.size()));
  // The two functions must agree: a file header exists exactly when a pixel offset does.
  ASSERT_EQ(header.has_value(), c.offset.has_value());
  if (!header) return;
  const Bytes h(header->begin(), header->end());
  EXPECT_EQ(h[0], 'B');
  EXPECT_EQ(h[1], 'M');
  // The size field covers the header and the whole resource; for rgb24 that is 88 + 14 = 102.
  EXPECT_EQ(LoadLe32ForTest(h, 2), c.dib.size() + 14);
  EXPECT_EQ(LoadLe32ForTest(h, 6), 0u);  // both reserved words
  EXPECT_EQ(LoadLe32ForTest(h, 10), *c.offset);
}

// For example, pal8_used_16 takes 16 four-byte entries (64 bytes), giving 14 + 40 + 64 = 118. With
// a count of 0, 8 bits take 256 entries (1024 bytes). Core entries are three bytes, so 256 take
// 768. Compression 3 adds 12 bytes of masks and compression 6 adds 16. A 124-byte header holds its
// masks, so it adds none. The resource is refused when its header is longer than the resource,
// when the header size is 8, when a 1024-byte palette does not fit in 1040 bytes, and when the
// colour count is 0xFFFFFFFF.
INSTANTIATE_TEST_SUITE_P(
    Headers, BitmapOffsetTest,
    ::testing::Values(
        OffsetCase{"rgb24", Dib(40, 24, 0, 0, 40 + 48), 54},
        OffsetCase{"pal8_full", Dib(40, 8, 0, 0, 40 + 1024 + 16), 14 + 40 + 1024},
        OffsetCase{"pal8_used_16", Dib(40, 8, 0, 16, 40 + 64 + 16), 14 + 40 + 64},
        OffsetCase{"pal4", Dib(40, 4, 0, 0, 40 + 64 + 8), 14 + 40 + 64},
        OffsetCase{"pal1", Dib(40, 1, 0, 0, 40 + 8 + 4), 14 + 40 + 8},
        OffsetCase{"rgb24_with_optional_table", Dib(40, 24, 0, 2, 40 + 8 + 12), 14 + 40 + 8},
        OffsetCase{"bitfields32", Dib(40, 32, 3, 0, 40 + 12 + 16), 14 + 40 + 12},
        OffsetCase{"alphabitfields16", Dib(40, 16, 6, 0, 40 + 16 + 8), 14 + 40 + 16},
        OffsetCase{"v5_bitfields_masks_inside", Dib(124, 32, 3, 0, 124 + 16), 14 + 124},
        OffsetCase{"v4_pal8", Dib(108, 8, 0, 0, 108 + 1024 + 4), 14 + 108 + 1024},
        OffsetCase{"core_pal8", Dib(12, 8, 0, 0, 12 + 768 + 4), 14 + 12 + 768},
        OffsetCase{"core_rgb24", Dib(12, 24, 0, 0, 12 + 12), 14 + 12},
        OffsetCase{"pixels_empty", Dib(40, 24, 0, 0, 40), 54},
        OffsetCase{"header_longer_than_resource", Dib(41, 24, 0, 0, 40), std::nullopt},
        OffsetCase{"no_room_for_header_size", Dib(40, 24, 0, 0, 3), std::nullopt},
        OffsetCase{"empty", Bytes{}, std::nullopt},
        OffsetCase{"header_size_8", Dib(8, 24, 0, 0, 60), std::nullopt},
        OffsetCase{"palette_beyond_resource", Dib(40, 8, 0, 0, 40 + 1000), std::nullopt},
        OffsetCase{"absurd_colour_count", Dib(40, 24, 0, 0xFFFFFFFFu, 400), std::nullopt}),
    [](const auto& p) { return std::string(p.param.name); });

struct SafeCase {
  const char* name;
  std::string text;
  std::string safe;
};
void PrintTo(const SafeCase& c, std::ostream* os) {
  *os << c.name;
}

class SafeNameTest : public ::testing::TestWithParam<SafeCase> {};

TEST_P(SafeNameTest, StaysOneNameInsideItsFolder) {
  EXPECT_EQ(MakeSafeName(GetParam().text), GetParam().safe);
}

// Separators and a name of only "." or ".." are percent-escaped. "..." and inner dots pass, and so
// do UTF-8 bytes. "%" itself becomes %25, so an escaped-looking name cannot collide with an
// escaped one. Control bytes and NUL are escaped. An empty name becomes "%".
INSTANTIATE_TEST_SUITE_P(
    Texts, SafeNameTest,
    ::testing::Values(SafeCase{"plain", "LOGO", "LOGO"}, SafeCase{"number", "101", "101"},
                      SafeCase{"utf8", "\xE5\x9B\xBE", "\xE5\x9B\xBE"},
                      SafeCase{"dots_inside", "a..b", "a..b"}, SafeCase{"slash", "a/b", "a%2Fb"},
                      SafeCase{"backslash", "a\\b", "a%5Cb"},
                      SafeCase{"climb", "../../evil", "..%2F..%2Fevil"},
                      SafeCase{"dot", ".", "%2E"}, SafeCase{"dotdot", "..", "%2E%2E"},
                      SafeCase{"three_dots", "...", "..."}, SafeCase{"percent", "50%", "50%25"},
                      SafeCase{"encoded_looking", "a%2Fb", "a%252Fb"},
                      SafeCase{"control", "x\x01y\x7F", "x%01y%7F"},
                      SafeCase{"nul", std::string("a\0b", 3), "a%00b"}, SafeCase{"empty", "", "%"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ClassifyResource, BmpIsSavedAtItsMeasuredLengthAndNothingElseIsSaved) {
  const Bytes bmp = MakeBmp(3, 2, 24);
  // Seventeen bytes follow the bitmap, so the saved length must come from its declared size, not
  // from the buffer.
  const Bytes withSpare = Concat({bmp, Junk(17)});
  const ResourceImage found =
      ClassifyResource(withSpare.data(), static_cast<uint32_t>(withSpare.size()));
  EXPECT_EQ(found.kind, IMAGE_BMP);
  EXPECT_EQ(found.saveLength, bmp.size());
  EXPECT_EQ(found.width, 3);
  EXPECT_EQ(found.height, 2);

  Bytes zero = bmp;
  PutLe32(zero, 2, 0);  // a declared size of 0 is no image
  const Bytes sevenBytes(bmp.begin(), bmp.begin() + 7);
  // A declared size of 0, random bytes, a cut that stops inside the 14-byte file header, and an
  // empty buffer all give IMAGE_NONE.
  for (const Bytes& b : {zero, Junk(200), sevenBytes, Bytes{}}) {
    EXPECT_EQ(ClassifyResource(b.data(), static_cast<uint32_t>(b.size())).kind, IMAGE_NONE);
  }
}

}  // namespace
