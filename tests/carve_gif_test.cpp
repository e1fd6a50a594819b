// The carving loop over GIFs: byte-exact files, numbering, and the one-byte step on refusals.
#include <gtest/gtest.h>

#include "carve/carve_buffer.h"
#include "carve/run_ledger.h"
#include "tests/support/gif_fixtures.h"

namespace {

class CarveGifTest : public ::testing::Test {
 protected:
  void Carve(const Bytes& b) { CarveBuffer(b.data(), b.size(), CString(dir.path() + "/"), ledger); }
  Bytes Image(const std::string& name) const { return ReadFileBytes(dir / name); }

  TempDir dir;
  RunLedger ledger;
};

Bytes Animated() {
  return GifBuilder("89a", 7)
      .Application()
      .GraphicControl()
      .Image(700, 1)
      .Comment("frame two")
      .GraphicControl()
      .Image(90)
      .PlainText("caption")
      .Trailer()
      .bytes();
}

TEST_F(CarveGifTest, GifsAtOddOffsetsAreCarvedByteExactInOrder) {
  const Bytes a = Animated();
  const Bytes b = GifBuilder("87a", 2).Image(33).Trailer().bytes();
  const Bytes bmp = MakeBmp(3, 2, 24);
  Carve(Concat({Junk(1001), a, Junk(3, 2), bmp, b, Junk(77, 3)}));
  EXPECT_EQ(ListDir(dir.path()),
            (std::vector<std::string>{"image_000.gif", "image_001.bmp", "image_002.gif"}));
  EXPECT_EQ(Image("image_000.gif"), a);
  EXPECT_EQ(Image("image_001.bmp"), bmp);
  EXPECT_EQ(Image("image_002.gif"), b);
  EXPECT_EQ(ledger.count(IMAGE_GIF), 2);
  EXPECT_EQ(ledger.count(IMAGE_BMP), 1);
  EXPECT_EQ(ledger.nextNumber(), 3);
}

// Every result shifts with the data: bytes in front change nothing but offsets.
TEST_F(CarveGifTest, ResultsDoNotDependOnWhereTheDataStarts) {
  const Bytes sample = Concat({Junk(10), Animated(), Junk(33, 3), MakeGif(5), Junk(5)});
  Carve(sample);
  Carve(Concat({Junk(65, 9), sample}));
  ASSERT_EQ(ListDir(dir.path()).size(), 4u);
  EXPECT_EQ(Image("image_000.gif"), Image("image_002.gif"));
  EXPECT_EQ(Image("image_001.gif"), Image("image_003.gif"));
  EXPECT_EQ(Image("image_001.gif"), MakeGif(5));
}

TEST_F(CarveGifTest, BackToBackGifsGetConsecutiveNumbers) {
  const Bytes a = MakeGif(10);
  const Bytes b = Animated();
  Carve(Concat({a, b, a}));
  EXPECT_EQ(ListDir(dir.path()),
            (std::vector<std::string>{"image_000.gif", "image_001.gif", "image_002.gif"}));
  EXPECT_EQ(Image("image_000.gif"), a);
  EXPECT_EQ(Image("image_001.gif"), b);
  EXPECT_EQ(Image("image_002.gif"), a);
}

// A GIF stored in another's comment lies inside an accepted image and is not carved again.
TEST_F(CarveGifTest, GifInsideAGifIsNotCarvedAgain) {
  const Bytes inner = MakeGif(4);
  const Bytes outer = GifBuilder()
                          .Comment(std::string(inner.begin(), inner.end()))
                          .GraphicControl()
                          .Image()
                          .Trailer()
                          .bytes();
  Carve(outer);
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"image_000.gif"});
  EXPECT_EQ(Image("image_000.gif"), outer);
}

// Refused candidates step on one byte, so a GIF lying inside one is still found.
TEST_F(CarveGifTest, GifInsideARefusedCandidateIsFound) {
  const Bytes inner = MakeGif(4);
  const Bytes refused =
      GifBuilder().Comment(std::string(inner.begin(), inner.end())).Trailer().bytes();
  Carve(Concat({refused, Junk(9)}));
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"image_000.gif"});
  EXPECT_EQ(Image("image_000.gif"), inner);
  EXPECT_EQ(ledger.count(IMAGE_GIF), 1);
}

// Cut by the end of the buffer: the whole images are kept, with the next separator's byte.
TEST_F(CarveGifTest, GifCutByTheEndOfTheBuffer) {
  GifBuilder g;
  g.GraphicControl().Image(100).GraphicControl();
  const size_t separator = g.size();
  g.Image(2000);
  const Bytes whole = g.bytes();
  const Bytes cut(whole.begin(), whole.begin() + static_cast<long>(separator + 700));
  Carve(Concat({Junk(5), cut}));
  ASSERT_EQ(ListDir(dir.path()), std::vector<std::string>{"image_000.gif"});
  EXPECT_EQ(Image("image_000.gif"),
            Bytes(whole.begin(), whole.begin() + static_cast<long>(separator + 1)));
}

TEST_F(CarveGifTest, GifWithoutTrailerEndingAtTheEnd) {
  const Bytes g = GifBuilder().GraphicControl().Image(50).bytes();
  Carve(Concat({Junk(7), g}));
  EXPECT_EQ(Image("image_000.gif"), g);
}

// Signatures without a graphic behind them leave no file and use no number.
TEST_F(CarveGifTest, RefusedCandidatesLeaveNothing) {
  const Bytes extensionsOnly =
      GifBuilder().Application().Comment("x").GraphicControl().Trailer().bytes();
  const Bytes unknownLabel = GifBuilder().Raw({0x21, 0x02, 1, 0, 0}).Image().Trailer().bytes();
  const Bytes wrongVersion = GifBuilder("88a").Image().Trailer().bytes();
  Carve(Concat({extensionsOnly, Junk(3), unknownLabel, wrongVersion, Junk(20)}));
  EXPECT_TRUE(ListDir(dir.path()).empty());
  EXPECT_EQ(ledger.count(IMAGE_GIF), 0);
  EXPECT_EQ(ledger.nextNumber(), 0);
}

}  // namespace
