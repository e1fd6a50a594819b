// WebP under the complete rules: every variant (lossy, lossless, alpha, metadata, animation)
// carved byte for byte at an odd offset between random bytes, its length the RIFF size's, its
// acceptance libwebp's own reading (the still decoder, the animation decoder) of the same bytes,
// also once they are damaged; never under the dialog's rules.
#include <gtest/gtest.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>
#include <random>

#include "base/bytes/byte_reader.h"
#include "carve/carve_buffer.h"
#include "carve/decode_budget.h"
#include "carve/measure.h"
#include "carve/run_ledger.h"
#include "carve/webp/measure_webp.h"
#include "output/output_folder.h"
#include "tests/support/carve_files.h"
#include "tests/support/refusal_print.h"
#include "tests/support/test_util.h"
#include "tests/support/webp_fixture.h"

namespace {

Measurement Measure(const Bytes& b, RuleSet rules = RuleSet::kComplete) {
  return MeasureCandidate(b.data(), b.size(), MeasureRules::Carving(rules), nullptr);
}

// libwebp's reading of a whole file at full size: the animation decoder for an animation (every
// frame composed on the canvas), the still decoder otherwise.
bool LibwebpReads(const Bytes& b) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(b.data(), b.size(), &features) != VP8_STATUS_OK) return false;
  if (!features.has_animation) {
    int width = 0;
    int height = 0;
    uint8_t* pixels = WebPDecodeRGBA(b.data(), b.size(), &width, &height);
    WebPFree(pixels);
    return pixels != nullptr;
  }
  const WebPData data = {b.data(), b.size()};
  WebPAnimDecoder* decoder = WebPAnimDecoderNew(&data, nullptr);
  if (decoder == nullptr) return false;
  WebPAnimInfo info;
  bool ok = WebPAnimDecoderGetInfo(decoder, &info) != 0;
  for (uint32_t frame = 0; ok && frame < info.frame_count; ++frame) {
    uint8_t* canvas = nullptr;
    int timestamp = 0;
    ok = WebPAnimDecoderGetNext(decoder, &canvas, &timestamp) != 0;
  }
  WebPAnimDecoderDelete(decoder);
  return ok;
}

class WebpVariantTest : public ::testing::TestWithParam<WebpFixture> {};

TEST_P(WebpVariantTest, CarvedByteForByteBetweenRandomBytes) {
  const WebpFixture& webp = GetParam();
  ASSERT_TRUE(LibwebpReads(webp.bytes));
  const Measurement m = Measure(webp.bytes);
  EXPECT_EQ(m.verdict, Verdict::kImage) << RefusalText(m.reason);
  EXPECT_EQ(m.kind, IMAGE_WEBP);
  EXPECT_EQ(m.length, webp.bytes.size());
  EXPECT_EQ(m.length, 8 + LoadLe32(&webp.bytes[4]));
  EXPECT_EQ(m.width, webp.width);
  EXPECT_EQ(m.height, webp.height);

  const Bytes data = Concat({RandomBytes(1001, 3), webp.bytes, RandomBytes(777, 4)});
  const auto files = CarvedFiles(data, RuleSet::kComplete);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].first, "image_000.webp");
  EXPECT_EQ(files[0].second, webp.bytes);
  EXPECT_TRUE(CarvedFiles(data, RuleSet::kDialog).empty());
  EXPECT_EQ(Measure(webp.bytes, RuleSet::kDialog).reason, Refusal::kNoSignature);
}

INSTANTIATE_TEST_SUITE_P(Variants, WebpVariantTest, ::testing::ValuesIn(EveryWebpVariant()),
                         [](const auto& p) { return p.param.name; });

// Damaged files: accepted exactly when libwebp reads the bytes the RIFF size gives, and then
// measured at that length.
TEST(WebpDifferential, AcceptsWhatLibwebpReads) {
  std::mt19937 rng(9);
  int accepted = 0;
  int refused = 0;
  for (const WebpFixture& webp : EveryWebpVariant()) {
    for (int round = 0; round < 120; ++round) {
      Bytes b = webp.bytes;
      const int flips = 1 + static_cast<int>(rng() % 3);
      for (int i = 0; i < flips; ++i) {
        // Behind the RIFF header: a chunk header, a flag, the bitstream.
        b[12 + rng() % (b.size() - 12)] ^= static_cast<uint8_t>(1u << (rng() % 8));
      }
      SCOPED_TRACE(webp.name + " round " + std::to_string(round));
      const Measurement m = Measure(b);
      const bool libwebp = LibwebpReads(b);
      if (m.verdict == Verdict::kImage) {
        EXPECT_TRUE(libwebp);
        EXPECT_EQ(m.length, b.size());
        ++accepted;
      } else if (m.reason == Refusal::kWebpDecodeError) {
        EXPECT_FALSE(libwebp) << RefusalText(m.reason);
        ++refused;
      } else {
        // The container itself is broken: libwebp may read around it; we refuse.
        EXPECT_TRUE(m.reason == Refusal::kWebpFirstChunk || m.reason == Refusal::kWebpChunkWalk ||
                    m.reason == Refusal::kWebpPastEnd)
            << RefusalText(m.reason);
      }
    }
  }
  EXPECT_GT(accepted, 10);
  EXPECT_GT(refused, 10);
}

struct WebpRefusalCase {
  std::string name;
  Bytes bytes;
  Refusal reason;
  // A WebP by its RIFF header and first chunk, failing later: its offset goes to the report.
  bool soundHeader = false;
};

void PrintTo(const WebpRefusalCase& c, std::ostream* os) {
  *os << c.name;
}

std::vector<WebpRefusalCase> RefusalCases() {
  const Bytes lossy = MakeWebp(WebpVariant::kLossy).bytes;
  const Bytes extended = MakeWebp(WebpVariant::kMetadata).bytes;
  auto with = [](Bytes b, size_t at, const char* text) {
    std::copy(text, text + std::strlen(text), b.begin() + static_cast<ptrdiff_t>(at));
    return b;
  };
  auto le32 = [](Bytes b, size_t at, uint32_t v) {
    PutLe32(b, at, v);
    return b;
  };
  Bytes inner = lossy;
  inner.insert(inner.end(), {'J', 'U', 'N', 'K', 9, 0, 0, 0});  // a chunk past the RIFF size
  Bytes odd = lossy;
  odd.push_back(0);
  PutLe32(odd, 4, static_cast<uint32_t>(odd.size() - 8));  // one byte after the last chunk
  // An animation whose last chunk (of odd size) goes without its pad byte: libwebp's animation
  // decoder refuses it, and so is it refused (a still image so cut is read: a variant).
  Bytes animation = Concat({MakeWebp(WebpVariant::kAnimated).bytes,
                            {'X', 'M', 'P', ' ', 5, 0, 0, 0},
                            {'<', 'x', '/', '>', '\n'}});
  PutLe32(animation, 4, static_cast<uint32_t>(animation.size() - 8));
  // The VP8 chunk cut to its frame header, both sizes made to agree: no frame data left.
  Bytes bitstream = Head(lossy, 20 + 10);
  PutLe32(bitstream, 16, 10);
  PutLe32(bitstream, 4, static_cast<uint32_t>(bitstream.size() - 8));
  return {
      {"cut", Head(lossy, lossy.size() - 1), Refusal::kWebpPastEnd, true},
      {"wave", with(lossy, 8, "WAVE"), Refusal::kWebpNotWebp},
      {"short", Head(lossy, 16), Refusal::kWebpShortHeader},
      {"riff_too_small", le32(lossy, 4, 11), Refusal::kWebpRiffSize},
      {"first_chunk_unknown", with(lossy, 12, "JUNK"), Refusal::kWebpFirstChunk},
      {"vp8x_of_other_size", le32(extended, 16, 12), Refusal::kWebpFirstChunk},
      {"chunk_past_riff", le32(inner, 4, static_cast<uint32_t>(inner.size() - 8 - 4)),
       Refusal::kWebpChunkWalk, true},
      {"byte_after_last_chunk", odd, Refusal::kWebpChunkWalk, true},
      {"bitstream_zeroed", bitstream, Refusal::kWebpDecodeError, true},
      {"animation_last_chunk_unpadded", animation, Refusal::kWebpDecodeError, true},
  };
}

class WebpRefusalTest : public ::testing::TestWithParam<WebpRefusalCase> {};

TEST_P(WebpRefusalTest, RefusedWithItsReason) {
  const auto& c = GetParam();
  EXPECT_EQ(Measure(c.bytes).reason, c.reason);
  EXPECT_EQ(HeaderWasSound(c.reason), c.soundHeader);
  // What the decoder is said to refuse, libwebp refuses.
  if (c.reason == Refusal::kWebpDecodeError) {
    EXPECT_FALSE(LibwebpReads(c.bytes));
  }
}

INSTANTIATE_TEST_SUITE_P(Refusals, WebpRefusalTest, ::testing::ValuesIn(RefusalCases()),
                         [](const auto& p) { return p.param.name; });

// A header declaring the largest canvas over a few bytes of data costs what it reads, and the
// decode's memory is asked of the shared budget first: a speculative walk that cannot have it
// leaves the candidate undecided.
TEST(WebpBudget, AsksTheDecodeBudgetForTheCanvas) {
  Bytes b = MakeWebp(WebpVariant::kLossless).bytes;
  ASSERT_EQ(b[20], 0x2F);  // VP8L's signature, then 14 bits of width - 1 and of height - 1
  PutLe32(b, 21, 0x3FFF | (0x3FFF << 14));
  int width = 0;
  int height = 0;
  ASSERT_TRUE(WebPGetInfo(b.data(), b.size(), &width, &height));
  ASSERT_EQ(width, 16384);
  const InputView view = InputView::Memory(b.data(), b.size());
  DecodeBudget& budget = SharedDecodeBudget();
  const uint64_t capacity = budget.capacity();
  budget.Resize(64 << 20, 16 << 20);
  MeasureMemo speculative(view, /*speculative=*/true);
  const Measurement m =
      MeasureCandidate(b.data(), b.size(), MeasureRules::Carving(RuleSet::kComplete), &speculative);
  budget.Resize(capacity, 16 << 20);
  EXPECT_EQ(m.verdict, Verdict::kRetryAlone);
  EXPECT_EQ(m.reason, Refusal::kWebpNotAdmitted);
  EXPECT_EQ(budget.taken(), 0u);
}

}  // namespace
