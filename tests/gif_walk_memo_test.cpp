// Candidates whose block walks overlap: measured in carving order by one remembering object,
// they must give exactly what separate measurements give, in work linear in the bytes.
#include <gtest/gtest.h>

#include <random>

#include "carve/detect.h"
#include "carve/gif/picture_ex.h"
#include "tests/support/gif_fixtures.h"

namespace {

struct Result {
  uint64_t at;
  bool accepted;
  uint32_t length;
  int32_t frames;
  bool operator==(const Result&) const = default;
};

// The carving loop's order: every GIF signature, resuming behind each accepted GIF.
std::vector<Result> MeasureInCarvingOrder(const Bytes& b, bool remember, uint64_t* steps) {
  std::vector<Result> results;
  CPictureEx picture;
  if (remember) picture.RememberWalks(b.data(), b.data() + b.size());
  for (uint64_t i = 0; i < b.size();) {
    const auto remaining = static_cast<uint32_t>(b.size() - i);
    Result r{i, false, 0, 0};
    if (DetectImageKind(b.data() + i, remaining) == IMAGE_GIF) {
      CPictureEx fresh;
      CPictureEx& measurer = remember ? picture : fresh;
      r.accepted = measurer.MeasureGif(b.data() + i, remaining, r.length, r.frames);
      if (!remember && steps != nullptr) *steps += fresh.StepsTaken();
      results.push_back(r);
    }
    i += r.accepted ? r.length : 1;
  }
  if (remember && steps != nullptr) *steps = picture.StepsTaken();
  return results;
}

// Header and screen descriptor without colour table, then a comment whose chain starts at the
// next byte.
Bytes HeaderAndComment() {
  return {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, 0x21, 0xFE};
}

// Every unit holds a header inside one long sub-block chain that runs off the end, and every
// header's comment joins that chain: each candidate is refused after walking all of it.
Bytes OneChainFamily(size_t units) {
  Bytes b;
  for (size_t u = 0; u < units; ++u) {
    b.push_back(15);  // the sub-block that holds the header
    const Bytes h = HeaderAndComment();
    b.insert(b.end(), h.begin(), h.end());
    for (int k = 0; k < 8; ++k) b.insert(b.end(), {1, 1});  // small sub-blocks: many steps
  }
  return b;
}

// Two chains through the same bytes, each holding the other's headers.
Bytes TwoChainFamilies(size_t units) {
  Bytes b;
  for (size_t u = 0; u < units; ++u) {
    Bytes unit(64, 7);
    const Bytes h = HeaderAndComment();
    unit[0] = 31;                                      // first chain: 0, 32, 64...
    std::copy(h.begin(), h.end(), unit.begin() + 1);   // joins the second chain at 16
    unit[16] = 31;                                     // second chain: 16, 48, 80...
    std::copy(h.begin(), h.end(), unit.begin() + 17);  // joins the first chain at 32
    unit[32] = 31;
    unit[48] = 31;
    b.insert(b.end(), unit.begin(), unit.end());
  }
  return b;
}

// Comments whose one sub-block holds a header followed by the start of an empty comment: each
// candidate walks every later block (its chains all end) and is refused at the end.
Bytes CommentBlocks(size_t units) {
  Bytes b;
  for (size_t u = 0; u < units; ++u) {
    b.insert(b.end(), {0x21, 0xFE, 15});
    const Bytes h = HeaderAndComment();
    b.insert(b.end(), h.begin(), h.end());
    b.push_back(0);  // the outer terminator, and the inner comment's empty chain
  }
  return b;
}

// Random blocks, GIF headers among them, some sub-blocks cut or unterminated.
Bytes BlockSoup(uint32_t seed, size_t target) {
  std::mt19937 rng(seed);
  auto pick = [&rng](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  GifBuilder g;
  while (g.size() < target) {
    switch (pick(9)) {
      case 0:
        g.GraphicControl();
        break;
      case 1:
        g.Comment(std::string(pick(600), 'c'));
        break;
      case 2:
        g.Image(pick(700), static_cast<int>(pick(3)) - 1);
        break;
      case 3:
        g.Application(pick(20));
        break;
      case 4:
        g.Raw(HeaderAndComment());
        break;
      case 5:
        g.Raw({'G', 'I', 'F', '8', '7', 'a', 1, 0, 1, 0, 0, 0, 0});
        break;
      case 6: {
        Bytes chain;  // sub-blocks without terminator
        for (uint32_t k = pick(6); k > 0; --k) {
          const uint32_t n = 1 + pick(40);
          chain.push_back(static_cast<uint8_t>(n));
          for (uint32_t i = 0; i < n; ++i) chain.push_back(static_cast<uint8_t>(pick(256)));
        }
        g.Raw(chain);
        break;
      }
      case 7:
        g.Raw({static_cast<uint8_t>(pick(256))});
        break;
      default:
        if (pick(4) == 0) g.Trailer();
        break;
    }
  }
  return g.bytes();
}

struct OverlapCase {
  const char* name;
  Bytes bytes;
};

class OverlappingWalks : public ::testing::TestWithParam<OverlapCase> {};

TEST_P(OverlappingWalks, SameResultsInLinearWork) {
  const Bytes& b = GetParam().bytes;
  uint64_t rememberedSteps = 0;
  uint64_t separateSteps = 0;
  const auto remembered = MeasureInCarvingOrder(b, true, &rememberedSteps);
  const auto separate = MeasureInCarvingOrder(b, false, &separateSteps);
  ASSERT_GT(separate.size(), 100u);
  EXPECT_EQ(remembered, separate);
  EXPECT_LE(rememberedSteps, 2 * b.size());
}

std::vector<OverlapCase> OverlapCases() {
  std::vector<OverlapCase> cases = {{"one_chain_family", OneChainFamily(1024)},
                                    {"two_chain_families", TwoChainFamilies(1024)},
                                    {"comment_blocks", CommentBlocks(1500)}};
  static const char* const kSoups[] = {"soup1", "soup2", "soup3", "soup4", "soup5", "soup6"};
  for (uint32_t seed = 0; seed < 6; ++seed)
    cases.push_back({kSoups[seed], BlockSoup(seed + 1, 100000)});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Patterns, OverlappingWalks, ::testing::ValuesIn(OverlapCases()),
                         [](const auto& p) { return std::string(p.param.name); });

// The hostile patterns do cost quadratic work without the memory, which is what makes the
// bound above mean something.
TEST(OverlappingWalks, PatternsAreHostileWithoutMemory) {
  for (const Bytes& b : {OneChainFamily(1024), TwoChainFamilies(1024), CommentBlocks(1500)}) {
    uint64_t separateSteps = 0;
    MeasureInCarvingOrder(b, false, &separateSteps);
    EXPECT_GT(separateSteps, 16 * b.size());
  }
}

// Long enough for the memory to drop what lies behind the candidates; the last candidates still
// agree with separate measurements.
TEST(OverlappingWalks, LongRunStaysLinear) {
  const Bytes b = OneChainFamily(12 * 1024);
  CPictureEx picture;
  picture.RememberWalks(b.data(), b.data() + b.size());
  size_t checked = 0;
  for (uint64_t i = 0; i < b.size(); ++i) {
    const auto remaining = static_cast<uint32_t>(b.size() - i);
    if (DetectImageKind(b.data() + i, remaining) != IMAGE_GIF) continue;
    uint32_t length = 0;
    int32_t frames = 0;
    const bool accepted = picture.MeasureGif(b.data() + i, remaining, length, frames);
    if (remaining < 4000) {
      CPictureEx fresh;
      uint32_t freshLength = 0;
      int32_t freshFrames = 0;
      ASSERT_EQ(accepted, fresh.MeasureGif(b.data() + i, remaining, freshLength, freshFrames));
      ASSERT_EQ(length, freshLength);
      ASSERT_EQ(frames, freshFrames);
      ++checked;
    }
  }
  EXPECT_GT(checked, 100u);
  EXPECT_LE(picture.StepsTaken(), 2 * b.size());
}

// Candidates outside the remembered bytes, or whose available bytes stop short of their end,
// are measured as if nothing were remembered.
TEST(OverlappingWalks, CandidatesOutsideTheRememberedBytes) {
  const Bytes b = CommentBlocks(64);
  const Bytes gif = MakeGif();
  CPictureEx picture;
  picture.RememberWalks(b.data(), b.data() + b.size());
  uint32_t length = 0;
  int32_t frames = 0;
  // Walks every block to the end and is refused there.
  EXPECT_FALSE(
      picture.MeasureGif(b.data() + 3, static_cast<uint32_t>(b.size() - 3), length, frames));
  EXPECT_EQ(length, b.size() - 3);
  // Short of the end, the walk stops at the block at 92, the first that does not fit.
  EXPECT_FALSE(picture.MeasureGif(b.data() + 22, 100, length, frames));
  EXPECT_EQ(length, 93u);
  EXPECT_TRUE(picture.MeasureGif(gif.data(), static_cast<uint32_t>(gif.size()), length, frames));
  EXPECT_EQ(length, gif.size());
  EXPECT_EQ(frames, 1);
}

}  // namespace
