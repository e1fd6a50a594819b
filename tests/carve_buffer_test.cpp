#include <gtest/gtest.h>

#include <unistd.h>

#include "carve/carve_buffer.h"
#include "carve/counters.h"
#include "output/paths.h"
#include "tests/support/test_util.h"

namespace {

class CarveBufferTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetCarveState(); }
  CString Folder() const { return CString(dir.path() + "/"); }
  void Carve(const Bytes& b) { CarveBuffer(b.data(), b.size(), Folder()); }
  Bytes Image(const std::string& name) const { return ReadFileBytes(dir / name); }

  TempDir dir;
};

TEST_F(CarveBufferTest, BmpAtOddOffsetIsCarvedByteExact) {
  const Bytes bmp = MakeBmp(5, 3, 24);
  Carve(Concat({Junk(1001), bmp, Junk(77, 2)}));
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"image_000.bmp"});
  EXPECT_EQ(Image("image_000.bmp"), bmp);
  EXPECT_EQ(g_nBmpCount, 1);
  EXPECT_EQ(g_nImageIndex, 1);
}

TEST_F(CarveBufferTest, BackToBackImagesGetConsecutiveNumbers) {
  const Bytes a = MakeBmp(2, 2, 24);
  const Bytes b = MakeBmp(7, 1, 8);
  Carve(Concat({a, b}));
  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"image_000.bmp", "image_001.bmp"}));
  EXPECT_EQ(Image("image_000.bmp"), a);
  EXPECT_EQ(Image("image_001.bmp"), b);
}

// Every result must shift with the data: 65 bytes in front change nothing but offsets.
TEST_F(CarveBufferTest, ResultsDoNotDependOnWhereTheDataStarts) {
  const Bytes a = MakeBmp(3, 3, 32);
  const Bytes b = MakeBmp(9, 2, 4);
  const Bytes sample = Concat({Junk(10), a, Junk(33, 3), b, Junk(5)});
  Carve(sample);
  Carve(Concat({Junk(65, 9), sample}));
  EXPECT_EQ(ListDir(dir.path()).size(), 4u);
  EXPECT_EQ(Image("image_000.bmp"), Image("image_002.bmp"));
  EXPECT_EQ(Image("image_001.bmp"), Image("image_003.bmp"));
  EXPECT_EQ(Image("image_000.bmp"), a);
}

TEST_F(CarveBufferTest, NothingInsideAnAcceptedImageIsCarvedAgain) {
  Bytes outer = MakeBmp(20, 20, 24);
  const Bytes inner = MakeBmp(2, 2, 24);
  std::copy(inner.begin(), inner.end(), outer.begin() + 100);
  Carve(outer);
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"image_000.bmp"});
}

TEST_F(CarveBufferTest, RefusedCandidateIsExaminedByteByByte) {
  // A "BM" whose header is refused, with a real bitmap right behind it.
  Bytes fake = {'B', 'M', 1, 0, 0, 0, 0, 0};
  Carve(Concat({fake, MakeBmp(2, 2, 24)}));
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"image_000.bmp"});
}

TEST_F(CarveBufferTest, ZeroLengthMeasurementStillMovesOn) {
  Bytes zero = MakeBmp(2, 2, 24);
  zero[2] = zero[3] = zero[4] = zero[5] = 0;  // bfSize 0: accepted with length 0
  const Bytes real = MakeBmp(2, 1, 24);
  Carve(Concat({zero, Junk(3), real}));
  // Numbered and counted like any measured image, but there are no bytes to write; the walk
  // then goes on and finds the next image.
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"image_001.bmp"});
  EXPECT_EQ(Image("image_001.bmp"), real);
  EXPECT_EQ(g_nBmpCount, 2);
  EXPECT_EQ(g_nImageIndex, 2);
}

TEST_F(CarveBufferTest, BuffersShorterThanEightBytesYieldNothing) {
  Bytes tiny = {'B', 'M', 7, 0, 0, 0, 0};
  Carve(tiny);
  Carve({});
  EXPECT_TRUE(ListDir(dir.path()).empty());
  EXPECT_EQ(g_nImageIndex, 0);
}

TEST_F(CarveBufferTest, NumbersContinueAcrossBuffersAndWidenPast999) {
  g_nImageIndex = 998;
  const Bytes bmp = MakeBmp(1, 1, 24);
  Carve(bmp);
  Carve(Concat({bmp, bmp}));
  EXPECT_EQ(ListDir(dir.path()),
            (std::vector<std::string>{"image_1000.bmp", "image_998.bmp", "image_999.bmp"}));
  EXPECT_EQ(g_nBmpCount, 3);
}

TEST_F(CarveBufferTest, UnwritableFolderKeepsNumberAndCount) {
  const Bytes bmp = MakeBmp(1, 1, 24);
  const CString missing(dir.path() + "/missing/");
  CarveBuffer(bmp.data(), bmp.size(), missing);
  EXPECT_EQ(g_nBmpCount, 1);
  EXPECT_EQ(g_nImageIndex, 1);
  Carve(bmp);
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"image_001.bmp"});
}

}  // namespace
