#include <gtest/gtest.h>

#include <png.h>

#include "carve/carve_buffer.h"
#include "carve/run_ledger.h"
#include "tests/support/png_fixture.h"
#include "tests/support/test_util.h"

namespace {

class CarvePngTest : public ::testing::Test {
 protected:
  CString Folder() const { return CString(dir.path() + "/"); }
  void Carve(const Bytes& b) { CarveBuffer(b.data(), b.size(), Folder(), ledger); }
  Bytes Image(const std::string& name) const { return ReadFileBytes(dir / name); }
  std::vector<std::string> Files() const { return ListDir(dir.path()); }

  TempDir dir;
  RunLedger ledger;
};

const Bytes kIndexed = MakePng(PngShape{7, 5, PNG_COLOR_TYPE_PALETTE, 8, false, true});
const Bytes kRgba16 = MakePng(PngShape{6, 9, PNG_COLOR_TYPE_RGB_ALPHA, 16, true, false});
const Bytes kRgb = MakePng(PngShape{3, 3, PNG_COLOR_TYPE_RGB, 8, false, false});

TEST_F(CarvePngTest, PngAtOddOffsetIsCarvedByteExact) {
  Carve(Concat({Junk(1001), kIndexed, Junk(77, 2)}));
  EXPECT_EQ(Files(), std::vector<std::string>{"image_000.png"});
  EXPECT_EQ(Image("image_000.png"), kIndexed);
  EXPECT_EQ(ledger.count(IMAGE_PNG), 1);
  EXPECT_EQ(ledger.nextNumber(), 1);
}

TEST_F(CarvePngTest, BackToBackPngsAreBothCarved) {
  Carve(Concat({kIndexed, kRgba16}));
  EXPECT_EQ(Files(), (std::vector<std::string>{"image_000.png", "image_001.png"}));
  EXPECT_EQ(Image("image_000.png"), kIndexed);
  EXPECT_EQ(Image("image_001.png"), kRgba16);
  EXPECT_EQ(ledger.count(IMAGE_PNG), 2);
}

TEST_F(CarvePngTest, ResultsDoNotDependOnWhereTheDataStarts) {
  const Bytes sample = Concat({Junk(10), kRgba16, Junk(33, 3), kIndexed, Junk(5)});
  Carve(sample);
  Carve(Concat({Junk(65, 9), sample}));
  ASSERT_EQ(Files().size(), 4u);
  EXPECT_EQ(Image("image_000.png"), kRgba16);
  EXPECT_EQ(Image("image_001.png"), kIndexed);
  EXPECT_EQ(Image("image_002.png"), kRgba16);
  EXPECT_EQ(Image("image_003.png"), kIndexed);
}

// A PNG that is refused leaves no file, and the number it would have had goes to the next
// image; the walk examines its inside byte by byte.
struct RefusedCase {
  const char* name;
  Bytes refused;
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
  *os << c.name;
}

class RefusedPngTest : public CarvePngTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedPngTest, LeavesNoFileAndGivesItsNumberBack) {
  Carve(Concat({kRgb, Junk(3), GetParam().refused, Junk(6), kIndexed}));
  EXPECT_EQ(Files(), (std::vector<std::string>{"image_000.png", "image_001.png"}));
  EXPECT_EQ(Image("image_000.png"), kRgb);
  EXPECT_EQ(Image("image_001.png"), kIndexed);
  EXPECT_EQ(ledger.count(IMAGE_PNG), 2);
  EXPECT_EQ(ledger.nextNumber(), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedPngTest,
    ::testing::Values(
        // Measured short at an "IEND" inside a chunk ahead of the image data: the cut-off file
        // does not decode.
        RefusedCase{"iend_in_data_measured_short",
                    InsertChunk(kRgba16, kBehindIhdr,
                                PngChunk("prIv", {0, 0, 0, 0, 'I', 'E', 'N', 'D', 1, 2, 3, 4}))},
        // The value in front of that "IEND" puts the end beyond the buffer.
        RefusedCase{"iend_in_data_end_beyond_buffer",
                    InsertChunk(kRgba16, kBehindIhdr,
                                PngChunk("prIv", {'a', 'b', 'c', 'd', 'I', 'E', 'N', 'D'}))},
        // Cut off inside its image data: measured up to the next PNG's end, which then fails.
        RefusedCase{"cut_off", Head(kRgba16, kRgba16.size() - 30)},
        RefusedCase{"greyscale", MakePng(PngShape{4, 4, PNG_COLOR_TYPE_GRAY, 8, false, false})},
        RefusedCase{"grey_alpha",
                    MakePng(PngShape{4, 4, PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, false})}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(CarvePngTest, NextImageOfAnyFormatCarriesAGivenBackNumber) {
  const Bytes bmp = MakeBmp(3, 2, 24);
  Carve(Concat({MakePng(PngShape{4, 4, PNG_COLOR_TYPE_GRAY, 1, false, false}), bmp}));
  EXPECT_EQ(Files(), std::vector<std::string>{"image_000.bmp"});
  EXPECT_EQ(Image("image_000.bmp"), bmp);
  EXPECT_EQ(ledger.count(IMAGE_PNG), 0);
}

TEST_F(CarvePngTest, CutOffPngFollowedByAWholeOne) {
  const Bytes cut = Head(kIndexed, kIndexed.size() - 12);
  Carve(Concat({cut, kRgba16}));
  EXPECT_EQ(Files(), std::vector<std::string>{"image_000.png"});
  EXPECT_EQ(Image("image_000.png"), kRgba16);
}

// Every signature measures up to the one real end behind them, and each is refused by the
// decode; the real PNG is still found at its own signature.
TEST_F(CarvePngTest, ManySignaturesSharingOneEnd) {
  const Bytes signature(kRgb.begin(), kRgb.begin() + 8);
  Bytes many;
  for (int i = 0; i < 2000; ++i) many.insert(many.end(), signature.begin(), signature.end());
  Carve(Concat({many, Junk(5), kRgb, many}));
  EXPECT_EQ(Files(), std::vector<std::string>{"image_000.png"});
  EXPECT_EQ(Image("image_000.png"), kRgb);
  EXPECT_EQ(ledger.nextNumber(), 1);
}

struct SizeCase {
  size_t size;
  bool carved;
};

void PrintTo(const SizeCase& c, std::ostream* os) {
  *os << c.size << " bytes, " << (c.carved ? "carved" : "refused");
}

class PngSizeLimitTest : public CarvePngTest, public ::testing::WithParamInterface<SizeCase> {};

// A bitmap lies inside the PNG's data: carved only when the PNG is refused and the walk
// moves on one byte at a time through it.
TEST_P(PngSizeLimitTest, TenMillionBytesAtMost) {
  const Bytes bmp = MakeBmp(2, 2, 24);
  const Bytes png = MakePngOfSize(GetParam().size, bmp);
  ASSERT_EQ(png.size(), GetParam().size);
  Carve(Concat({png, kRgb}));
  if (GetParam().carved) {
    EXPECT_EQ(Files(), (std::vector<std::string>{"image_000.png", "image_001.png"}));
    EXPECT_EQ(Image("image_000.png"), png);
    EXPECT_EQ(ledger.count(IMAGE_PNG), 2);
  } else {
    EXPECT_EQ(Files(), (std::vector<std::string>{"image_000.bmp", "image_001.png"}));
    EXPECT_EQ(Image("image_000.bmp"), bmp);
    EXPECT_EQ(ledger.count(IMAGE_PNG), 1);
  }
  EXPECT_EQ(Image("image_001.png"), kRgb);
  EXPECT_EQ(ledger.nextNumber(), 2);
}

INSTANTIATE_TEST_SUITE_P(Boundary, PngSizeLimitTest,
                         ::testing::Values(SizeCase{10000000, true}, SizeCase{10000001, false}),
                         [](const auto& p) { return "Bytes" + std::to_string(p.param.size); });

TEST_F(CarvePngTest, UnwritablePngGivesItsNumberBackAndIsNotCounted) {
  const CString missing(dir.path() + "/missing/");
  CarveBuffer(kRgb.data(), kRgb.size(), missing, ledger);
  EXPECT_EQ(ledger.count(IMAGE_PNG), 0);
  EXPECT_EQ(ledger.nextNumber(), 0);
  Carve(kRgb);
  EXPECT_EQ(Files(), std::vector<std::string>{"image_000.png"});
  EXPECT_EQ(ledger.count(IMAGE_PNG), 1);
}

TEST(GiveBackImageNumber, OnlyTheLatestNumberComesBack) {
  RunLedger ledger(41);
  const int32_t mine = *ledger.TakeNumber();
  ledger.GiveBack(mine);
  EXPECT_EQ(ledger.nextNumber(), 41);
  // Someone else took a number meanwhile: giving back would hand 42 out twice.
  const int32_t first = *ledger.TakeNumber();
  const int32_t second = *ledger.TakeNumber();
  ledger.GiveBack(first);
  EXPECT_EQ(ledger.nextNumber(), 43);
  ledger.GiveBack(second);
  EXPECT_EQ(ledger.nextNumber(), 42);
}

}  // namespace
