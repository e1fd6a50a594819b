// The fast PNG path only ever accepts what libpng's verification accepts, and it does accept
// the common PNG.
#include "carve/png/fast_verify_png.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "carve/png/verify_png.h"
#include "tests/support/png_fixture.h"
#include "tests/support/test_util.h"

namespace {

struct FastCase {
  const char* name;
  PngShape shape;
  bool fast;  // taken by the fast path
};

void PrintTo(const FastCase& c, std::ostream* os) {
  *os << c.name;
}

class FastPngTest : public ::testing::TestWithParam<FastCase> {};

TEST_P(FastPngTest, AcceptsOnlyWhatLibpngAccepts) {
  const Bytes png = MakePng(GetParam().shape);
  EXPECT_EQ(FastAcceptPng(png.data(), png.size()), GetParam().fast);
  EXPECT_EQ(VerifyPngBytes(png.data(), png.size()),
            VerifyPngBytesWithLibpng(png.data(), png.size()));
  // Damaged anywhere, it is never accepted on the fast path where libpng would refuse.
  for (size_t at = 8; at < png.size(); at += std::max<size_t>(1, png.size() / 97)) {
    for (const int flip : {0x01, 0x80}) {
      Bytes bad = png;
      bad[at] = static_cast<uint8_t>(bad[at] ^ flip);
      if (FastAcceptPng(bad.data(), bad.size())) {
        EXPECT_EQ(VerifyPngBytesWithLibpng(bad.data(), bad.size()), 0) << "byte " << at;
      }
    }
    const Bytes cut = Head(png, at);
    EXPECT_FALSE(FastAcceptPng(cut.data(), cut.size())) << "cut at " << at;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, FastPngTest,
    ::testing::Values(
        FastCase{"Rgb8", {.colorType = 2}, true},
        FastCase{"Rgb16", {.colorType = 2, .bitDepth = 16}, true},
        FastCase{"RgbAlpha8", {.colorType = 6}, true},
        FastCase{"RgbAlpha16Noise", {.colorType = 6, .bitDepth = 16, .noise = 5}, true},
        FastCase{"Palette1", {.colorType = 3, .bitDepth = 1}, true},
        FastCase{"Palette4Trns", {.colorType = 3, .bitDepth = 4, .transparency = true}, true},
        FastCase{"Palette8Wide", {.width = 300, .height = 7, .colorType = 3}, true},
        FastCase{"RgbTrns", {.colorType = 2, .transparency = true}, true},
        FastCase{"InterlacedGoesToLibpng", {.colorType = 2, .interlaced = true}, false},
        FastCase{"GreyGoesToLibpng", {.colorType = 0}, false},
        FastCase{"GreyAlphaGoesToLibpng", {.colorType = 4}, false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(FastPng, ChunksItCannotJudgeGoToLibpng) {
  const Bytes png = MakePng();
  const size_t iend = InFrontOfIend(png);
  const Bytes text = InsertChunk(png, 33, PngChunk("tEXt", {'a', 0, 'b'}));
  EXPECT_TRUE(FastAcceptPng(text.data(), text.size()));  // an ancillary chunk is passed over
  const Bytes unknown = InsertChunk(png, iend, PngChunk("zzZZ", Bytes(8, 0)));
  EXPECT_TRUE(FastAcceptPng(unknown.data(), unknown.size()));  // so is one libpng does not know
  for (const char* type : {"acTL", "fcTL", "ZZzz"}) {  // animation; an unknown critical chunk
    const Bytes odd = InsertChunk(png, iend, PngChunk(type, Bytes(8, 0)));
    EXPECT_FALSE(FastAcceptPng(odd.data(), odd.size())) << type;
  }
  // Image data behind the stream's end, and a second run of image data after another chunk.
  const Bytes extra = InsertChunk(png, iend, PngChunk("IDAT", Bytes(4, 0)));
  EXPECT_FALSE(FastAcceptPng(extra.data(), extra.size()));
  const Bytes split = InsertChunk(InsertChunk(png, iend, PngChunk("IDAT", {})), iend,
                                  PngChunk("tIME", Bytes(7, 1)));
  EXPECT_FALSE(FastAcceptPng(split.data(), split.size()));
}

// Every PNG on this machine: the fast path never accepts one that libpng refuses.
TEST(FastPng, AgreesWithLibpngOnThePngsOfThisMachine) {
  const std::vector<std::string> files = FilesUnder("/usr/share", {".png"});
  size_t fast = 0;
  for (const std::string& path : files) {
    const Bytes png = ReadFileBytes(path);
    if (FastAcceptPng(png.data(), png.size())) {
      ++fast;
      EXPECT_EQ(VerifyPngBytesWithLibpng(png.data(), png.size()), 0) << path;
    }
  }
  if (files.empty()) GTEST_SKIP() << "no PNG under /usr/share";
  RecordProperty("pngs", static_cast<int>(files.size()));
  RecordProperty("fast", static_cast<int>(fast));
}

}  // namespace
