// The work bound per candidate: inputs crafted so that each candidate would walk every byte
// behind it (WebP chunks, bitmap run-length codes) or decode again what the one before decoded
// (an icon's PNG), or decode far more pixels than its bytes hold (a tiny lossless WebP), give
// the images the walk without any memory gives, at every shard cut, and the memories keep the
// steps in proportion to the bytes. Work is counted in steps, never timed.
#include <gtest/gtest.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <algorithm>
#include <random>

#include "base/bytes/chain_memo.h"
#include "carve/bmp/measure_bmp.h"
#include "carve/measure.h"
#include "carve/walk.h"
#include "carve/webp/measure_webp.h"
#include "tests/support/crafted_inputs.h"
#include "tests/support/gif_fixtures.h"
#include "tests/support/png_fixture.h"
#include "tests/support/refusal_print.h"
#include "tests/support/walk_reference.h"
#include "tests/support/webp_fixture.h"

namespace {

// The walk without ChainMemo: every step taken.
uint64_t PlainLast(const std::vector<uint64_t>& next, uint64_t start, uint64_t bound) {
  uint64_t at = start;
  while (next[at] != ChainMemo::kStop && next[at] <= bound) at = next[at];
  return at;
}

// Chains through n positions that meet and part at random: each position's successor a short
// hop on (or the end of its chain).
std::vector<uint64_t> RandomChains(size_t n, uint32_t seed, uint64_t longestHop) {
  std::mt19937 rng(seed);
  std::vector<uint64_t> next(n);
  for (size_t i = 0; i < n; ++i) {
    const uint64_t hop = 1 + rng() % longestHop;
    next[i] = (rng() % 500 == 0 || i + hop >= n) ? ChainMemo::kStop : i + hop;
  }
  return next;
}

TEST(ChainMemo, AnswersAsThePlainWalkWhateverTheOrderOfTheCandidates) {
  for (const unsigned lineShift : {2u, 4u, 9u}) {
    for (const uint32_t seed : {1u, 2u, 3u, 4u}) {
      const std::vector<uint64_t> next = RandomChains(20000, seed, 1 + seed * 7);
      const auto step = [&next](uint64_t at) { return next[at]; };
      // Walks that follow their chains little beyond their bounds, and far.
      ChainMemo memo(lineShift, seed % 2 == 0 ? 0 : 1000);
      std::mt19937 rng(seed);
      uint64_t steps = 0;
      // Starts mostly increasing, as a walk measures them, then a few earlier ones again.
      std::vector<uint64_t> starts;
      for (uint64_t s = 0; s < next.size(); s += 1 + rng() % 9) starts.push_back(s);
      for (int i = 0; i < 200; ++i) starts.push_back(rng() % next.size());
      for (const uint64_t start : starts) {
        const uint64_t bound = start + rng() % (next.size() - start) +
                               (rng() % 4 == 0 ? next.size() : 0);  // some past every end
        ASSERT_EQ(memo.Last(start, bound, step, steps), PlainLast(next, start, bound))
            << "line shift " << lineShift << ", seed " << seed << ", start " << start << ", bound "
            << bound;
      }
    }
  }
}

// One chain of single hops, a candidate at every position asking for the end: the plain walks
// take n * n / 2 steps, the memory about n plus two lines a candidate.
TEST(ChainMemo, ARunOfCandidatesOnOneChainStepsOverItAboutOnce) {
  constexpr uint64_t kN = 100000;
  const auto step = [](uint64_t at) { return at + 1 < kN ? at + 1 : ChainMemo::kStop; };
  ChainMemo memo(6);  // lines 64 positions apart
  uint64_t steps = 0;
  for (uint64_t start = 0; start < kN; ++start) {
    ASSERT_EQ(memo.Last(start, UINT64_MAX, step, steps), kN - 1);
    ASSERT_EQ(memo.Last(start, start + (start * 7919) % 1000, step, steps),
              std::min(kN - 1, start + (start * 7919) % 1000));
  }
  EXPECT_LT(steps, kN * (1 + 4 * 64));
  EXPECT_LT(memo.KeptPositions(), 2 * kN / 64 + 4096);
}

// Bounds that grow from candidate to candidate: each walk follows the chain on where the one
// before left it, and keeps it; the steps stay a few lines a candidate.
TEST(ChainMemo, WalksWhoseBoundsGrowFollowTheChainOnAboutOnce) {
  constexpr uint64_t kN = 100000;
  const auto step = [](uint64_t at) { return at + 1 < kN ? at + 1 : ChainMemo::kStop; };
  ChainMemo memo(6, 0);
  uint64_t steps = 0;
  for (uint64_t start = 0; start < kN / 2; ++start) {
    const uint64_t bound = std::min(kN + 5, 2 * start + 3);
    ASSERT_EQ(memo.Last(start, bound, step, steps), std::min(kN - 1, bound));
  }
  EXPECT_LT(steps, kN / 2 * (1 + 4 * 64));
}

// The crafted inputs, each behind valid images of other kinds (whose places are known).
struct CraftedCase {
  const char* name;
  Bytes crafted;
  // Images the crafted bytes themselves hold, offsets from their start.
  std::vector<FoundImage> inside;
  size_t refusals = 50;  // at least: the crafted candidates, each measured and refused
};

void PrintTo(const CraftedCase& c, std::ostream* os) {
  *os << c.name;
}

std::vector<FoundImage> TinyWebpImages(const Bytes& crafted) {
  std::vector<FoundImage> images;
  const uint64_t one = TinyWebp(8192, 8192, 0).size();
  for (uint64_t at = 0; at < crafted.size(); at += one) {
    images.push_back({at, one, IMAGE_WEBP, 8192, 8192});
  }
  return images;
}

// Back-to-back run-length bitmaps whose codes end, two bytes behind the last header: declaring
// no size, the first is one bitmap to there; declaring 100 bytes, none holds its end.
Bytes RleBitmapsEnded(uint32_t declared) {
  Bytes b = BackToBackRleBmps(6000);
  for (size_t at = 0; at < b.size(); at += 54) PutLe32(b, at + 2, declared);
  b.push_back(0);
  b.push_back(1);
  return b;
}

std::vector<CraftedCase> CraftedCases() {
  const Bytes png = BlackPng(300, 200);
  const Bytes icons = IconsNamingOnePng(60, png);
  const Bytes tiny = RepeatedHugeWebps(20 * TinyWebp(8192, 8192, 0).size());
  return {
      {"ChainedExtendedWebps", ChainedWebps(6000, true), {}},
      {"ChainedSimpleWebps", ChainedWebps(6000, false), {}},
      {"BackToBackRle8Bmps", BackToBackRleBmps(6000), {}},
      {"BackToBackRle4Bmps", BackToBackRleBmps(6000, true), {}},
      {"RleBitmapsEndedBehindThem",
       RleBitmapsEnded(0),
       {{0, RleBitmapsEnded(0).size(), IMAGE_BMP, 16, 16}},
       0},
      {"RleBitmapsEndedPastTheirSize", RleBitmapsEnded(100), {}},
      {"IconsNamingOnePng", icons, {{icons.size() - png.size(), png.size(), IMAGE_PNG, 300, 200}}},
      {"RepeatedHugeWebps", tiny, TinyWebpImages(tiny), 0},
  };
}

class CraftedInputTest : public ::testing::TestWithParam<CraftedCase> {};

std::vector<FoundImage> Placed(std::vector<FoundImage> images) {
  for (FoundImage& image : images) image.width = image.height = 0;
  return images;
}

TEST_P(CraftedInputTest, TheImagesAroundItAndInItAtEveryShardCut) {
  const CraftedCase& c = GetParam();
  const Bytes before = Concat({Junk(37), MakePng(), Junk(5), MakeWebp(WebpVariant::kLossless).bytes,
                               Junk(3), MakeGif(60), Junk(11)});
  const Bytes data = Concat({before, c.crafted});
  std::vector<FoundImage> expected = {
      {37, MakePng().size(), IMAGE_PNG, 0, 0},
      {37 + MakePng().size() + 5, MakeWebp(WebpVariant::kLossless).bytes.size(), IMAGE_WEBP, 0, 0},
      {before.size() - 11 - MakeGif(60).size(), MakeGif(60).size(), IMAGE_GIF, 0, 0}};
  for (FoundImage image : c.inside) {
    image.offset += before.size();
    expected.push_back(image);
  }

  // The walk with the memories, as a shard walks.
  const InputView view = InputView::Memory(data.data(), data.size());
  MeasureMemo memo(view);
  const WalkResult walk =
      WalkRange(view, 0, data.size(), MeasureRules::Carving(RuleSet::kComplete), memo);
  ASSERT_FALSE(walk.stopped);
  EXPECT_EQ(Placed(walk.images), Placed(expected));

  // The same images, sizes and refusals as the walk that remembers nothing.
  std::vector<RefusedCandidate> refused;
  const std::vector<FoundImage> reference =
      ReferenceWalk(data.data(), data.size(), {}, RuleSet::kComplete, &refused);
  EXPECT_EQ(walk.images, reference);
  EXPECT_EQ(walk.refusals, refused);
  EXPECT_GE(refused.size(), c.refusals);

  // Shards cut anywhere, each with memories of its own, joined: the one-thread walk.
  for (const uint64_t step : {uint64_t{97}, uint64_t{1000}, data.size() / 2 + 1}) {
    std::vector<uint64_t> cuts;
    for (uint64_t at = step; at < data.size(); at += step) cuts.push_back(at);
    std::vector<RefusedCandidate> joinedRefusals;
    EXPECT_EQ(JoinedWalk(data.data(), data.size(), cuts, {}, RuleSet::kComplete, &joinedRefusals),
              reference)
        << step;
    EXPECT_EQ(joinedRefusals, refused) << step;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CraftedInputTest, ::testing::ValuesIn(CraftedCases()),
                         [](const auto& p) { return std::string(p.param.name); });

// A run of the crafted candidates, each measured as the walk measures it: the memory's steps stay
// a small multiple of the bytes (the walks without it step over every later code or chunk).
TEST(WorkBound, RunLengthWalksStepOverTheBytesAboutOnce) {
  for (const bool fourBits : {false, true}) {
    const Bytes data = BackToBackRleBmps(200000, fourBits);
    ChainMemo memo(8);
    uint64_t steps = 0;
    uint64_t refused = 0;
    for (uint64_t at = 0; at + 54 <= data.size(); at += 54) {
      BmpLayout layout;
      ASSERT_TRUE(ReadBmpLayout(data.data() + at, data.size() - at, layout, nullptr));
      const auto end = FindBmpRleEnd(data.data() + at, layout, at, memo, steps);
      ASSERT_EQ(end, FindBmpRleEnd(data.data() + at, layout));
      refused += end ? 0 : 1;
    }
    EXPECT_EQ(refused, data.size() / 54);
    // Each code about once, and at most two lines (of 128 codes) a candidate; the walks without
    // the memory step over n * n / 2 codes (about 900 a byte here).
    EXPECT_LT(steps, 6 * data.size()) << fourBits;
  }
}

TEST(WorkBound, WebpChunkWalksStepOverTheChunksAboutOnce) {
  for (const bool extended : {false, true}) {
    const Bytes data = ChainedWebps(200000, extended);
    WebpWalkMemo memo;
    uint64_t steps = 0;
    uint64_t candidates = 0;
    for (uint64_t at = 0; at + 20 <= data.size(); ++at) {
      uint64_t length = 0;
      if (!ReadWebpHead(data.data() + at, data.size() - at, length, nullptr)) continue;
      ++candidates;
      WebpRefusal plain = WebpRefusal::kNone;
      WebpRefusal remembered = WebpRefusal::kNone;
      ASSERT_TRUE(WalkWebpChunks(data.data() + at, length, &plain));
      EXPECT_EQ(
          WalkWebpChunks(data.data() + at, length, at, data.size() - at, memo, steps, &remembered),
          extended ? false : true);
      // Without a frame chunk libwebp would refuse it: said before libwebp reads the chunks.
      EXPECT_EQ(remembered, extended ? WebpRefusal::kDecodeError : WebpRefusal::kNone);
    }
    EXPECT_GT(candidates, 4000u);
    EXPECT_LT(steps, data.size()) << extended;
  }
}

// A directory of the run is measured as the walk measures it; the PNG they all name is decoded
// once for them all.
TEST(WorkBound, IconDirectoriesNamingOnePngDecodeItOnce) {
  const Bytes png = BlackPng(64, 64);
  const Bytes data = IconsNamingOnePng(100, png);
  const InputView view = InputView::Memory(data.data(), data.size());
  MeasureMemo memo(view);
  for (uint64_t at = 0; at < 100 * 38; at += 38) {
    const Measurement m = MeasureCandidate(data.data() + at, data.size() - at,
                                           MeasureRules::Carving(RuleSet::kComplete), &memo);
    EXPECT_EQ(m.reason, Refusal::kIconImageNotAnImage) << at;
  }
  EXPECT_EQ(memo.IconPngsVerified(), 1u);
}

// A frame decoded within the pixels its bytes allow is decoded whole; a frame far beyond them
// is read by its header and first rows (as many as the budget allows, none for a row wider).
TEST(WorkBound, AWebpFarBeyondItsBytesIsVerifiedByItsFirstRows) {
  const Bytes tiny = TinyWebp(5, 3, 0xFF102030);
  int width = 0;
  int height = 0;
  uint8_t* rgba = WebPDecodeRGBA(tiny.data(), tiny.size(), &width, &height);
  ASSERT_NE(rgba, nullptr);
  EXPECT_EQ(width, 5);
  EXPECT_EQ(height, 3);
  EXPECT_EQ(rgba[0], 0x10);
  EXPECT_EQ(rgba[4 * 14 + 2], 0x30);
  WebPFree(rgba);

  // The prefix codes cut off behind the header (what a decode of the first row would see).
  const auto codesCut = [](uint32_t side) {
    Bytes b = TinyWebp(side, side, 0);
    b.resize(b.size() - 6);
    PutLe32(b, 4, static_cast<uint32_t>(b.size() - 8));
    PutLe32(b, 16, static_cast<uint32_t>(b.size() - 20));
    return b;
  };
  Bytes badVersion = TinyWebp(8192, 8192, 0);
  badVersion[24] |= 0x20;  // the version bits behind the sides and the alpha bit
  const struct {
    const char* name;
    Bytes bytes;
    bool accepted;
  } cases[] = {
      {"small, whole", tiny, true},
      {"16383 x 16383 in 32 bytes", TinyWebp(16383, 16383, 0xFFFFFFFF), true},
      {"8192 x 8192 in 32 bytes", TinyWebp(8192, 8192, 0xFF000000), true},
      // Within the budget every row is decoded; a row wider than it leaves the header alone.
      {"64 x 64, codes cut off", codesCut(64), false},
      {"8192 x 8192, codes cut off: its header alone is read", codesCut(8192), true},
      {"8192 x 8192, a header of another version", badVersion, false},
  };
  for (const auto& c : cases) {
    WebpRefusal why = WebpRefusal::kNone;
    EXPECT_EQ(VerifyWebp(c.bytes.data(), c.bytes.size(), &why), c.accepted) << c.name;
    const Measurement m = MeasureCandidate(c.bytes.data(), c.bytes.size(),
                                           MeasureRules::Carving(RuleSet::kComplete), nullptr);
    EXPECT_EQ(m.verdict == Verdict::kImage, c.accepted) << c.name;
  }
}

// Lossy rows lost from the end of a flat picture: within the budget every row is decoded and
// the loss refused; far beyond it (the same picture taller) the first rows are all that is read.
TEST(WorkBound, RowsBeyondTheBudgetAreNotRead) {
  const auto flat = [](int width, int height) {
    std::vector<uint8_t> rgb(size_t(width) * height * 3, 0x80);
    uint8_t* out = nullptr;
    const size_t size = WebPEncodeRGB(rgb.data(), width, height, width * 3, 50, &out);
    Bytes b(out, out + size);
    WebPFree(out);
    return b;
  };
  const auto cut = [](Bytes b, size_t drop) {
    b.resize(b.size() - drop);
    PutLe32(b, 4, static_cast<uint32_t>(b.size() - 8));
    PutLe32(b, 16, static_cast<uint32_t>(b.size() - 20));
    return b;
  };
  const Bytes small = flat(64, 64);
  const Bytes tall = flat(64, 16000);
  ASSERT_LT(kWebpPixels + kWebpPixelsPerByte * tall.size(), 64u * 16000 / 4);
  EXPECT_TRUE(VerifyWebp(small.data(), small.size(), nullptr));
  EXPECT_TRUE(VerifyWebp(tall.data(), tall.size(), nullptr));
  const Bytes smallCut = cut(small, 4);
  EXPECT_FALSE(VerifyWebp(smallCut.data(), smallCut.size(), nullptr));
  const Bytes tallCut = cut(tall, 4);
  int width = 0;
  int height = 0;
  uint8_t* rgba = WebPDecodeRGBA(tallCut.data(), tallCut.size(), &width, &height);
  EXPECT_EQ(rgba, nullptr);  // libwebp refuses it whole
  WebPFree(rgba);
  EXPECT_TRUE(VerifyWebp(tallCut.data(), tallCut.size(), nullptr));
}

}  // namespace
