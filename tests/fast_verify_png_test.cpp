// The fast PNG path decides exactly as libpng's verification does, under both rule sets, wherever
// it decides; and it decides every well-formed PNG, whatever its size, colour type, bit depth or
// interlacing. Its image data reading agrees with zlib driven as libpng drives it.
#include "carve/png/fast_verify_png.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>

#include "carve/png/image_data.h"
#include "carve/png/verify_png.h"
#include "tests/support/png_fixture.h"
#include "tests/support/png_reference.h"
#include "tests/support/refusal_print.h"
#include "tests/support/test_util.h"

namespace {

constexpr RuleSet kBothRules[] = {RuleSet::kDialog, RuleSet::kComplete};

uint32_t Be32(const Bytes& b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

void PutBe32(Bytes& b, size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) b[at + k] = static_cast<uint8_t>(v >> (24 - 8 * k));
}

PngRefusal Libpng(const Bytes& png, RuleSet set) {
  PngRefusal why = PngRefusal::kNoEnd;
  VerifyPngBytesWithLibpng(png.data(), png.size(), &why, set);
  return why;
}

// Where the fast path decides, it says what libpng says; returns whether it decided under
// both rule sets (it decides alike under both).
bool DecidesAsLibpng(const Bytes& png, const std::string& what) {
  int decided = 0;
  for (const RuleSet set : kBothRules) {
    const std::optional<PngRefusal> fast = FastVerifyPng(png.data(), png.size(), set);
    if (fast) {
      ++decided;
      EXPECT_EQ(*fast, Libpng(png, set)) << what << " under " << RuleSetName(set);
    }
  }
  EXPECT_NE(decided, 1) << what;
  return decided == 2;
}

// The CRC of the chunk holding byte `at` in its type or data made right again, so that a change
// there reaches the checks behind the checksum.
void FixCrcAround(Bytes& png, size_t at) {
  for (size_t chunk = 8; chunk + 12 <= png.size();) {
    const uint32_t length = Be32(png, chunk);
    if (length > png.size() - chunk - 12) return;
    if (at < chunk + 12 + length) {
      if (at >= chunk + 4 && at < chunk + 8 + length) {
        PutBe32(png, chunk + 8 + length,
                static_cast<uint32_t>(crc32(0, png.data() + chunk + 4, length + 4)));
      }
      return;
    }
    chunk += 12 + length;
  }
}

// Every colour type at every depth, interlaced or not, with and without tRNS, small and with
// rows wider than the fast path's window: decided, as libpng decides; damaged or cut anywhere,
// never decided otherwise than libpng.
class FastPngShapes : public ::testing::TestWithParam<PngShape> {};

TEST_P(FastPngShapes, DecidedAsLibpngDecides) {
  const Bytes png = MakePng(GetParam());
  EXPECT_TRUE(DecidesAsLibpng(png, "whole"));
  EXPECT_EQ(*FastVerifyPng(png.data(), png.size(), RuleSet::kDialog),
            IsGrey(GetParam()) ? PngRefusal::kColourType : PngRefusal::kNone);
  for (size_t at = 8; at < png.size(); at += std::max<size_t>(1, png.size() / 61)) {
    for (const int flip : {0x01, 0x80}) {
      Bytes bad = png;
      bad[at] = static_cast<uint8_t>(bad[at] ^ flip);
      FixCrcAround(bad, at);
      DecidesAsLibpng(bad, "byte " + std::to_string(at));
    }
    EXPECT_FALSE(DecidesAsLibpng(Head(png, at), "cut at " + std::to_string(at)));
  }
}

std::vector<PngShape> Shapes() {
  std::vector<PngShape> shapes = EveryPngVariant();
  for (PngShape s : EveryPngVariant()) {
    if (s.colorType == 3 || (s.colorType & 4) == 0) {
      s.transparency = true;
      shapes.push_back(s);
    }
  }
  // Rows and passes larger than the window each thread inflates into.
  shapes.push_back({.width = 40000, .height = 5, .colorType = 6, .bitDepth = 16, .noise = 3});
  shapes.push_back(
      {.width = 30000, .height = 9, .colorType = 2, .bitDepth = 8, .interlaced = true, .noise = 7});
  shapes.push_back({.width = 1, .height = 1, .colorType = 0, .bitDepth = 1, .interlaced = true});
  shapes.push_back({.width = 3, .height = 1, .colorType = 4, .bitDepth = 16, .interlaced = true});
  return shapes;
}

INSTANTIATE_TEST_SUITE_P(Every, FastPngShapes, ::testing::ValuesIn(Shapes()), [](const auto& p) {
  return PngShapeName(p.param) + (p.param.transparency ? "_trns" : "") + "_" +
         std::to_string(p.param.width);
});

struct PartsCase {
  const char* name;
  PngParts parts;
  bool decided;
};

void PrintTo(const PartsCase& c, std::ostream* os) {
  *os << c.name;
}

class FastPngParts : public ::testing::TestWithParam<PartsCase> {};

TEST_P(FastPngParts, DecidesThePlainOnesAndLeavesTheRestToLibpng) {
  const Bytes png = BuildPng(GetParam().parts);
  EXPECT_EQ(DecidesAsLibpng(png, "as built"), GetParam().decided);
  // The image data alone, against zlib as libpng drives it.
  const std::optional<ImageDataOf> data = FindImageData(png);
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(InflatesToRows(data->run, data->layout), InflatesToRowsWithZlib(png));
}

INSTANTIATE_TEST_SUITE_P(
    Parts, FastPngParts,
    ::testing::Values(
        PartsCase{"Plain", {}, true},
        PartsCase{"PaletteWithTrns",
                  {.depth = 2, .colorType = 3, .paletteEntries = 4, .trns = {0, 128}},
                  true},
        PartsCase{"SuggestedPaletteInRgb", {.paletteEntries = 16}, true},
        PartsCase{"PaletteInGrey", {.colorType = 0, .paletteEntries = 16}, false},
        PartsCase{"GreyTrns", {.colorType = 0, .trns = {0, 7}}, true},
        PartsCase{"GreyTrnsOfRgbLength", {.colorType = 0, .trns = {0, 1, 0, 2, 0, 3}}, false},
        PartsCase{"TrnsWithAlpha", {.colorType = 6, .trns = {0, 1, 0, 2, 0, 3}}, false},
        PartsCase{"InterlacedTiny", {.width = 1, .height = 1, .interlaced = true}, true},
        PartsCase{"InterlacedOdd", {.width = 9, .height = 6, .interlaced = true}, true},
        PartsCase{"IdatSplitAcrossChunks", {.idatSplit = 5}, true},
        PartsCase{"IdatOneByteEach", {.idatSplit = 1}, true},
        PartsCase{"EmptyIdatAround", {.emptyIdatAround = true}, true},
        PartsCase{"Filter4", {.filter = 4}, true}, PartsCase{"Filter5", {.filter = 5}, false},
        PartsCase{"Filter255", {.filter = 255}, false},
        PartsCase{"ImageDataOneByteShort", {.rawDelta = -1}, false},
        PartsCase{"ImageDataOneByteLong", {.rawDelta = 1}, false},
        PartsCase{"TrailingGarbageInStream", {.streamTail = {1, 2, 3}}, false},
        PartsCase{"TrailingZeroInStream", {.streamTail = {0}}, false},
        PartsCase{"AdlerWrong", {.adlerWrong = true}, false},
        // A narrow window, honestly declared; and a stream that reaches further back than the
        // window it declares, in rows of 4 KiB and in rows of 2 bytes.
        PartsCase{"Window512", {.width = 700, .height = 30, .windowBits = 9}, true},
        PartsCase{"Window256Declared",
                  {.width = 700, .height = 30, .windowBits = 8, .declaredWindowBits = 8},
                  true},
        PartsCase{"ReachesPastDeclaredWindowInWideRows",
                  {.width = 1400, .height = 30, .declaredWindowBits = 8},
                  false},
        PartsCase{"ReachesPastDeclaredWindowInNarrowRows",
                  {.width = 1, .height = 20000, .colorType = 0, .declaredWindowBits = 8},
                  false},
        // zlib checks a distance against the window and what the call has written: within
        // one call (one row, one read of input) a stream may reach past its declared window;
        // across libpng's 8 KiB reads it may not.
        PartsCase{"ReachesPastDeclaredWindowWithinOneCall",
                  {.width = 2000, .height = 1, .declaredWindowBits = 8, .period = 2000},
                  true},
        PartsCase{"ReachesPastDeclaredWindowAcrossReads",
                  {.width = 20000, .height = 1, .declaredWindowBits = 8, .period = 9000},
                  false},
        PartsCase{"FullWindowLongDistances",
                  {.width = 3000, .height = 40, .colorType = 6, .period = 30000},
                  true},
        PartsCase{"TrnsAfterIdat", {.trns = {0, 1, 0, 2, 0, 3}, .trnsAfterIdat = true}, false},
        PartsCase{
            "PaletteFullForItsDepth", {.depth = 2, .colorType = 3, .paletteEntries = 4}, true},
        PartsCase{"PaletteTooLargeForItsDepth",
                  {.depth = 2, .colorType = 3, .paletteEntries = 5},
                  false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(FastPng, ChunksItCannotJudgeGoToLibpng) {
  const Bytes png = MakePng();
  const size_t iend = InFrontOfIend(png);
  const Bytes text = InsertChunk(png, kBehindIhdr, PngChunk("tEXt", {'a', 0, 'b'}));
  EXPECT_TRUE(DecidesAsLibpng(text, "tEXt"));  // an ancillary chunk is passed over
  const Bytes unknown = InsertChunk(png, iend, PngChunk("zzZZ", Bytes(8, 0)));
  EXPECT_TRUE(DecidesAsLibpng(unknown, "zzZZ"));       // so is one libpng does not know
  for (const char* type : {"acTL", "fcTL", "ZZzz"}) {  // animation; an unknown critical chunk
    EXPECT_FALSE(DecidesAsLibpng(InsertChunk(png, iend, PngChunk(type, Bytes(8, 0))), type));
  }
  // Image data behind the stream's end, and a second run of image data after another chunk.
  EXPECT_FALSE(DecidesAsLibpng(InsertChunk(png, iend, PngChunk("IDAT", Bytes(4, 0))), "extra"));
  const Bytes split = InsertChunk(InsertChunk(png, iend, PngChunk("IDAT", {})), iend,
                                  PngChunk("tIME", Bytes(7, 1)));
  EXPECT_FALSE(DecidesAsLibpng(split, "split"));
}

// A PNG larger than verification allows once expanded, and one at the limit's edge: the first
// is libpng's to refuse (before any image data), the second is decided.
TEST(FastPng, ExpandedSizeLimitIsLibpngs) {
  // Palette at 1 bit: 1/32 of its expanded size stored, the stream of a run of zeros is small.
  const uint32_t width = 1000000;
  const uint32_t fits = static_cast<uint32_t>(kPngMaxImageBytes / (uint64_t{width} * 3));
  for (const uint32_t height : {fits, fits + 1}) {
    const Bytes png = BuildPng(
        {.width = width, .height = height, .depth = 1, .colorType = 3, .paletteEntries = 2});
    EXPECT_EQ(DecidesAsLibpng(png, std::to_string(height)), height == fits) << height;
  }
}

// Every PNG on this machine: decided exactly as libpng decides, and every one libpng keeps
// decided on the fast path unless the walk finds something libpng would warn about.
TEST(FastPng, AgreesWithLibpngOnThePngsOfThisMachine) {
  const std::vector<std::string> files = FilesUnder("/usr/share", {".png"});
  if (files.empty()) GTEST_SKIP() << "no PNG under /usr/share";
  size_t decided = 0;
  size_t kept = 0;
  for (const std::string& path : files) {
    const Bytes png = ReadFileBytes(path);
    if (DecidesAsLibpng(png, path)) ++decided;
    if (Libpng(png, RuleSet::kComplete) == PngRefusal::kNone) ++kept;
  }
  RecordProperty("pngs", static_cast<int>(files.size()));
  RecordProperty("kept", static_cast<int>(kept));
  RecordProperty("decided", static_cast<int>(decided));
  // Nearly all of them are plain; the few left are held to libpng above.
  EXPECT_GE(decided * 100, kept * 95) << decided << " of " << kept;
}

}  // namespace
