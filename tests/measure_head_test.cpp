// Deciding a candidate from a copy of its first bytes: whatever is decided there is what
// measuring the whole bytes decides, and what needs more is left to it.
#include <gtest/gtest.h>

#include <random>

#include "carve/bmp/measure_bmp.h"
#include "carve/detect.h"
#include "carve/measure.h"
#include "tests/support/gif_fixtures.h"
#include "tests/support/jpeg_fixture.h"
#include "tests/support/png_fixture.h"
#include "tests/support/test_util.h"

namespace {

// How a head decides a candidate of the whole bytes.
enum class Expect {
  kWhatever,     // decided or not, but never unlike the whole measurement
  kDecided,      // once the head holds what the format's first checks read
  kLeftToWhole,  // never decided from the head
};

struct HeadCase {
  std::string name;
  Bytes bytes;
  Expect expect;
  uint64_t decidingBytes = 0;  // for kDecided: the head that is enough
};

Bytes WithLe32(Bytes b, size_t at, uint32_t v) {
  PutLe32(b, at, v);
  return b;
}

Bytes WithLe16(Bytes b, size_t at, uint16_t v) {
  PutLe16(b, at, v);
  return b;
}

std::vector<HeadCase> Cases() {
  std::vector<HeadCase> cases;
  auto decided = [&](std::string name, Bytes b, uint64_t deciding) {
    cases.push_back({std::move(name), std::move(b), Expect::kDecided, deciding});
  };
  const Bytes bmp = MakeBmp(4, 3, 24);
  decided("bmp", bmp, kBmpHeadersBytes);
  decided("bmp 8 bits behind which more follows", Concat({MakeBmp(7, 5, 8), Junk(100)}),
          kBmpHeadersBytes);
  decided("bmp larger than the bytes", WithLe32(bmp, 2, 1000), kBmpHeadersBytes);
  decided("bmp pixels too far", WithLe32(bmp, 10, 5000), kBmpHeadersBytes);
  decided("bmp 3 bits", WithLe16(bmp, 28, 3), kBmpHeadersBytes);
  decided("bmp core header", WithLe32(bmp, 14, 12), kBmpHeadersBytes);
  decided("bmp two planes", WithLe16(bmp, 26, 2), kBmpHeadersBytes);
  for (const size_t keep : {2u, 8u, 13u, 14u, 30u, 53u}) {
    // Fewer bytes than the headers: the head is all there is.
    decided("bmp cut to " + std::to_string(keep), Head(bmp, keep), keep);
  }
  decided("no signature", Junk(40), kMinSignatureBytes);
  decided("GIF8 without 9a", Bytes{'G', 'I', 'F', '8', '8', 'a', 0, 0, 0, 0}, kMinSignatureBytes);
  decided("a lead near the end", Bytes{1, 2, 'B', 'M'}, 4);
  const Bytes jpeg = Encode(Recipe(16, 8));
  for (const uint8_t second : Bytes{0x00, 0xD9, 0xFF, 0x4D}) {
    for (const uint8_t fourth : Bytes{0xE0, 0xE1}) {
      Bytes b = jpeg;
      b[1] = second;
      b[3] = fourth;
      decided("jpeg starting FF " + std::to_string(second) + " ?? " + std::to_string(fourth), b,
              kMinSignatureBytes);
    }
  }
  cases.push_back({"jpeg", jpeg, Expect::kLeftToWhole});
  cases.push_back({"jpeg cut", Head(jpeg, jpeg.size() / 2), Expect::kLeftToWhole});
  cases.push_back({"FF D8 with APP0 behind junk", Bytes{0xFF, 0xD8, 0, 0xE0, 1, 2, 3, 4, 5},
                   Expect::kLeftToWhole});
  cases.push_back({"png", MakePng(), Expect::kLeftToWhole});
  cases.push_back({"gif", MakeGif(30), Expect::kLeftToWhole});
  // Random bytes behind every lead the search stops at.
  std::mt19937 rng(5);
  const std::vector<Bytes> leads = {{'B', 'M'}, {0xFF, 0x12, 0x34, 0xE1}, {0xFF, 0xD8}, {0x89, 'P'},
                                    {'G', 'I'}, {'B', 'M', 0x40, 0}};
  for (int i = 0; i < 600; ++i) {
    Bytes b = leads[i % leads.size()];
    const size_t tail = rng() % 80;
    for (size_t k = 0; k < tail; ++k) b.push_back(static_cast<uint8_t>(rng()));
    cases.push_back({"random " + std::to_string(i), b, Expect::kWhatever});
  }
  return cases;
}

bool Same(const Measurement& a, const Measurement& b) {
  return a.verdict == b.verdict && a.kind == b.kind && a.length == b.length && a.width == b.width &&
         a.height == b.height;
}

// Every head of every case, copied alone into a buffer of its own size (so that a read past it
// is caught under AddressSanitizer).
TEST(MeasureFromHead, DecidesOnlyWhatMeasuringTheWholeBytesDecides) {
  int decidedImages = 0;
  for (const HeadCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    const Measurement whole =
        MeasureCandidate(c.bytes.data(), c.bytes.size(), MeasureRules::Carving(), nullptr);
    for (uint64_t held = 0; held <= c.bytes.size(); ++held) {
      const Bytes head = Head(c.bytes, held);
      const auto fromHead = MeasureFromHead(head.data(), held, c.bytes.size());
      if (fromHead) {
        EXPECT_TRUE(Same(*fromHead, whole)) << "held " << held;
        if (fromHead->verdict == Verdict::kImage && held == c.bytes.size()) ++decidedImages;
      }
      if (c.expect == Expect::kDecided) {
        EXPECT_EQ(fromHead.has_value(), held >= c.decidingBytes) << "held " << held;
      } else if (c.expect == Expect::kLeftToWhole) {
        EXPECT_FALSE(fromHead) << "held " << held;
      }
    }
  }
  EXPECT_GE(decidedImages, 2);  // the bitmaps are measured whole from their heads
}

// With a debug channel listening, a JPEG's refusal is told there (after the Exif trace), so
// only the whole measurement may give it.
TEST(MeasureFromHead, LeavesJpegsToTheWholeMeasurementWhileADebugChannelListens) {
  const Bytes notSoi = {0xFF, 0x00, 0x00, 0xE1, 1, 2, 3, 4, 5, 6};
  ASSERT_TRUE(MeasureFromHead(notSoi.data(), notSoi.size(), notSoi.size()));
  DebugCapture debug;
  EXPECT_FALSE(MeasureFromHead(notSoi.data(), notSoi.size(), notSoi.size()));
  const Bytes bmp = MakeBmp(2, 2, 24);
  EXPECT_TRUE(MeasureFromHead(bmp.data(), bmp.size(), bmp.size()));
  EXPECT_TRUE(debug.texts().empty());
}

}  // namespace
