// Candidates whose block walks overlap: measured in carving order by one remembering object,
// they must give exactly what separate measurements give, in work linear in the bytes.
#include <gtest/gtest.h>

#include <algorithm>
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

// How a run of measurements is made: with the memory of walks or each candidate on its own;
// with each candidate's available bytes cut to at most clamp (0: not cut), as the carving loop
// cuts them to 32 bits in a buffer of 4 GiB and more; with the memory's spacing chosen (0: its
// own).
struct Way {
  bool remember = true;
  uint32_t clamp = 0;
  uint64_t lineBytes = 0;
  uint64_t ringBytes = 0;
};

uint32_t Available(const Bytes& b, uint64_t at, uint32_t clamp) {
  const auto remaining = static_cast<uint32_t>(b.size() - at);
  return clamp == 0 ? remaining : std::min(remaining, clamp);
}

// The carving loop's order: every GIF signature, resuming behind each accepted GIF.
std::vector<Result> MeasureInCarvingOrder(const Bytes& b, const Way& way, uint64_t* steps,
                                          size_t* remembered = nullptr) {
  std::vector<Result> results;
  CPictureEx picture;
  if (way.remember && way.lineBytes != 0) {
    picture.RememberWalks(b.data(), b.data() + b.size(), way.lineBytes, way.ringBytes);
  } else if (way.remember) {
    picture.RememberWalks(b.data(), b.data() + b.size());
  }
  for (uint64_t i = 0; i < b.size();) {
    const auto remaining = static_cast<uint32_t>(b.size() - i);
    Result r{i, false, 0, 0};
    if (DetectImageKind(b.data() + i, remaining) == IMAGE_GIF) {
      CPictureEx fresh;
      CPictureEx& measurer = way.remember ? picture : fresh;
      r.accepted =
          measurer.MeasureGif(b.data() + i, Available(b, i, way.clamp), r.length, r.frames);
      if (!way.remember && steps != nullptr) *steps += fresh.StepsTaken();
      results.push_back(r);
    }
    i += r.accepted ? r.length : 1;
  }
  if (way.remember && steps != nullptr) *steps = picture.StepsTaken();
  if (remembered != nullptr) *remembered = picture.RememberedStates();
  return results;
}

std::vector<Result> MeasureInCarvingOrder(const Bytes& b, bool remember, uint64_t* steps) {
  Way way;
  way.remember = remember;
  return MeasureInCarvingOrder(b, way, steps);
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

void PrintTo(const OverlapCase& c, std::ostream* os) {
  *os << c.name;
}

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
// give what they give with nothing remembered.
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

// Candidates measured on their own, for a sample of the results of a run.
void ExpectSameAsAlone(const Bytes& b, const std::vector<Result>& results, uint32_t clamp,
                       size_t every) {
  for (size_t k = 0; k < results.size(); ++k) {
    if (k % every != 0 && k + 3 < results.size()) continue;
    const Result& r = results[k];
    Result alone{r.at, false, 0, 0};
    CPictureEx picture;
    alone.accepted =
        picture.MeasureGif(b.data() + r.at, Available(b, r.at, clamp), alone.length, alone.frames);
    ASSERT_EQ(r, alone) << "candidate " << k << " at " << r.at;
  }
}

// Many walks that never meet, each joined by many headers: more walks to the end of the data
// than a memory of fixed size holds. Each header alone walks its chain to the end; with the
// memory the run costs about one step per chain byte of the filler, however many headers, and
// what is kept grows with the square root of the bytes.
TEST(LinearWork, HeadersBeforeEndlessChains) {
  constexpr size_t kHeaders = 1536;
  const Bytes b = HeadersBeforeEndlessChains(kHeaders, 12 << 20);
  uint64_t steps = 0;
  size_t remembered = 0;
  const auto results = MeasureInCarvingOrder(b, Way{}, &steps, &remembered);
  ASSERT_EQ(results.size(), kHeaders);
  EXPECT_FALSE(results.back().accepted);

  CPictureEx alone;
  Result first{0, false, 0, 0};
  alone.MeasureGif(b.data() + results[0].at, Available(b, results[0].at, 0), first.length,
                   first.frames);
  EXPECT_GT(alone.StepsTaken(), b.size() / 257);  // so headers * that is far over the bound

  EXPECT_LE(steps, b.size() + 16 * kHeaders);
  ExpectSameAsAlone(b, results, 0, 61);

  // The same 128 walks over a sixteenth of the bytes keep about a quarter of the states.
  const Bytes small = HeadersBeforeEndlessChains(kHeaders / 8, (12 << 20) / 16);
  size_t smallRemembered = 0;
  MeasureInCarvingOrder(small, Way{}, nullptr, &smallRemembered);
  EXPECT_GT(smallRemembered, 128u);
  EXPECT_LE(remembered, 5 * smallRemembered);
  EXPECT_LE(remembered, b.size() / 256);
}

// Sparse headers in two dense chains of one-byte sub-blocks: each walk joins a walk kept long
// before, further back than the ring of recent walks reaches.
TEST(LinearWork, SparseHeadersInDenseChains) {
  constexpr size_t kGap = 100 << 10;
  Bytes b(24 * kGap, 1);
  static const uint8_t kHeader[] = {'G', 'I', 'F', '8', '9', 'a', 1, 1, 1, 1, 1, 1, 1, 0x21, 0xFE};
  for (size_t at = 1000; at + kGap < b.size(); at += kGap) {
    std::copy(std::begin(kHeader), std::end(kHeader), b.begin() + static_cast<long>(at));
  }
  uint64_t steps = 0;
  const auto results = MeasureInCarvingOrder(b, Way{}, &steps);
  ASSERT_EQ(results.size(), 23u);
  EXPECT_LE(steps, b.size());
  ExpectSameAsAlone(b, results, 0, 5);
}

// Each candidate's bytes cut short, as the carving loop cuts counts to 32 bits in a buffer of
// 4 GiB and more: every walk ends inside the same long run of comments, each at a block of its
// own. Alone each walks a quarter of the run.
TEST(LinearWork, CutEndsInsideALongRun) {
  constexpr size_t kHeaders = 2048;
  constexpr uint32_t kClamp = 256 << 10;
  const Bytes b = HeadersBeforeCommentRun(kHeaders, 1 << 20);
  Way run;
  run.clamp = kClamp;
  uint64_t steps = 0;
  const auto results = MeasureInCarvingOrder(b, run, &steps);
  ASSERT_EQ(results.size(), kHeaders);
  EXPECT_FALSE(results.back().accepted);

  CPictureEx alone;
  Result first{0, false, 0, 0};
  alone.MeasureGif(b.data() + results[0].at, kClamp, first.length, first.frames);
  EXPECT_GT(alone.StepsTaken(), kClamp / 22);

  EXPECT_LE(steps, b.size() + 16 * kHeaders);
  ExpectSameAsAlone(b, results, kClamp, 61);
}

// Every way of using what is kept, with lines and ring a few bytes apart so that small data
// reach them all, and ends cut at several lengths: the results of separate measurements.
TEST(OverlappingWalks, CutEndsAndAnySpacingGiveTheSameResults) {
  std::vector<Bytes> patterns = {OneChainFamily(200), TwoChainFamilies(200), CommentBlocks(300),
                                 HeadersBeforeCommentRun(40, 4000),
                                 HeadersBeforeEndlessChains(40, 4000, 0x0F)};
  for (uint32_t seed = 11; seed < 15; ++seed) patterns.push_back(BlockSoup(seed, 20000));
  const uint32_t kClamps[] = {0, 30, 300, 2500};
  const uint64_t kSpacings[][2] = {{0, 0}, {64, 32}, {16, 16}, {256, 4}};
  for (size_t p = 0; p < patterns.size(); ++p) {
    const Bytes& b = patterns[p];
    for (const uint32_t clamp : kClamps) {
      Way alone;
      alone.remember = false;
      alone.clamp = clamp;
      const auto separate = MeasureInCarvingOrder(b, alone, nullptr);
      for (const auto& spacing : kSpacings) {
        Way run;
        run.clamp = clamp;
        run.lineBytes = spacing[0];
        run.ringBytes = spacing[1];
        ASSERT_EQ(MeasureInCarvingOrder(b, run, nullptr), separate)
            << "pattern " << p << ", clamp " << clamp << ", line " << spacing[0];
      }
    }
  }
}

}  // namespace
