// Deciding a candidate from a copy of its first bytes: whatever is decided there is what
// measuring the whole bytes decides, and what needs more is left to it.
#include <gtest/gtest.h>

#include <random>

#include "base/bytes/byte_reader.h"
#include "carve/bmp/measure_bmp.h"
#include "carve/detect.h"
#include "carve/measure.h"
#include "carve/webp/measure_webp.h"
#include "tests/support/bmp_fixture.h"
#include "tests/support/gif_fixtures.h"
#include "tests/support/icon_fixture.h"
#include "tests/support/jpeg_fixture.h"
#include "tests/support/png_fixture.h"
#include "tests/support/refusal_print.h"
#include "tests/support/test_util.h"
#include "tests/support/webp_fixture.h"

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
  uint64_t decidingBytes = 0;       // for kDecided: the head that is enough
  Refusal reason = Refusal::kNone;  // for kDecided: the whole measurement's, and the head's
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
  auto decided = [&](std::string name, Bytes b, uint64_t deciding, Refusal reason) {
    cases.push_back({std::move(name), std::move(b), Expect::kDecided, deciding, reason});
  };
  const Bytes bmp = MakeBmp(4, 3, 24);
  decided("bmp", bmp, kBmpHeadersBytes, Refusal::kNone);
  decided("bmp 8 bits behind which more follows", Concat({MakeBmp(7, 5, 8), Junk(100)}),
          kBmpHeadersBytes, Refusal::kNone);
  decided("bmp larger than the bytes", WithLe32(bmp, 2, 1000), kBmpHeadersBytes,
          Refusal::kBmpFileSize);
  decided("bmp pixels too far", WithLe32(bmp, 10, 5000), kBmpHeadersBytes,
          Refusal::kBmpPixelOffset);
  decided("bmp 3 bits", WithLe16(bmp, 28, 3), kBmpHeadersBytes, Refusal::kBmpBitDepth);
  decided("bmp core header", WithLe32(bmp, 14, 12), kBmpHeadersBytes, Refusal::kBmpInfoHeaderSize);
  decided("bmp two planes", WithLe16(bmp, 26, 2), kBmpHeadersBytes, Refusal::kBmpPlanes);
  // Fewer bytes than the headers: the head is all there is. Below 8 bytes no signature is
  // tested; from 14 on, the declared size (78) is past the bytes.
  for (const size_t keep : {2u, 8u, 13u, 14u, 30u, 53u}) {
    const Refusal reason = keep < kMinSignatureBytes ? Refusal::kNoSignature
                           : keep < 14               ? Refusal::kBmpShortFileHeader
                                                     : Refusal::kBmpFileSize;
    decided("bmp cut to " + std::to_string(keep), Head(bmp, keep), keep, reason);
  }
  decided("bmp cut to 53 declaring 20 bytes", Head(WithLe32(bmp, 2, 20), 53), 53,
          Refusal::kBmpShortInfoHeader);
  decided("no signature", Junk(40), kMinSignatureBytes, Refusal::kNoSignature);
  decided("GIF8 without 9a", Bytes{'G', 'I', 'F', '8', '8', 'a', 0, 0, 0, 0}, kMinSignatureBytes,
          Refusal::kNoSignature);
  decided("a lead near the end", Bytes{1, 2, 'B', 'M'}, 4, Refusal::kNoSignature);
  const Bytes jpeg = Encode(Recipe(16, 8));
  for (const uint8_t second : Bytes{0x00, 0xD9, 0xFF, 0x4D}) {
    for (const uint8_t fourth : Bytes{0xE0, 0xE1}) {
      Bytes b = jpeg;
      b[1] = second;
      b[3] = fourth;
      decided("jpeg starting FF " + std::to_string(second) + " ?? " + std::to_string(fourth), b,
              kMinSignatureBytes, Refusal::kJpegNoSoi);
    }
  }
  cases.push_back({"jpeg", jpeg, Expect::kLeftToWhole});
  cases.push_back({"jpeg cut", Head(jpeg, jpeg.size() / 2), Expect::kLeftToWhole});
  cases.push_back({"FF D8 with APP0 behind junk", Bytes{0xFF, 0xD8, 0, 0xE0, 1, 2, 3, 4, 5},
                   Expect::kLeftToWhole});
  cases.push_back({"png", MakePng(), Expect::kLeftToWhole});
  cases.push_back({"gif", MakeGif(30), Expect::kLeftToWhole});
  // The kinds the dialog never carves are refused at their signature.
  decided("webp", MakeWebp(WebpVariant::kLossy).bytes, kMinSignatureBytes, Refusal::kNoSignature);
  decided("icon", MakeIconFile({{}}), kMinSignatureBytes, Refusal::kNoSignature);
  decided("cursor", MakeIconFile({{}}, true), kMinSignatureBytes, Refusal::kNoSignature);
  // Random bytes behind every lead the search stops at.
  std::mt19937 rng(5);
  const std::vector<Bytes> leads = {{'B', 'M'},
                                    {0xFF, 0x12, 0x34, 0xE1},
                                    {0xFF, 0xD8},
                                    {0x89, 'P'},
                                    {'G', 'I'},
                                    {'B', 'M', 0x40, 0},
                                    {'R', 'I', 'F', 'F', 0x40, 0, 0, 0, 'W', 'E', 'B', 'P'},
                                    {0, 0, 1, 0, 1, 0},
                                    {0, 0, 2, 0, 2, 0, 16, 16, 0, 0}};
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
         a.height == b.height && a.reason == b.reason;
}

// Every head of every case, copied alone into a buffer of its own size (so that a read past it
// is caught under AddressSanitizer).
TEST(MeasureFromHead, DecidesOnlyWhatMeasuringTheWholeBytesDecides) {
  int decidedImages = 0;
  for (const HeadCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    const Measurement whole =
        MeasureCandidate(c.bytes.data(), c.bytes.size(), MeasureRules::Carving(), nullptr);
    if (c.expect == Expect::kDecided) {
      EXPECT_EQ(whole.reason, c.reason);
    }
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

// The complete rules decide a bitmap from its headers where its pixels are rows (accepted or
// not), and leave run-length and JPEG or PNG pixel data to the whole bytes; whatever they decide
// is what the whole measurement decides, on every case above too.
TEST(MeasureFromHead, CompleteRulesDecideOnlyWhatTheWholeBytesDecide) {
  std::vector<HeadCase> cases;
  for (HeadCase& c : Cases()) {
    if (c.expect == Expect::kDecided) c.expect = Expect::kWhatever;  // the dialog's head sizes
    cases.push_back(std::move(c));
  }
  const BmpShape rows[] = {{.headerSize = 12, .bits = 1},
                           {.headerSize = 124, .bits = 8, .profileBytes = 40},
                           {.headerSize = 40, .bits = 32, .compression = kBiBitFields},
                           {.headerSize = 64, .bits = 24, .declareSize = false}};
  for (const BmpShape& shape : rows) {
    const Bytes bmp = MakeBmpOf(shape);
    const uint64_t deciding = std::min<uint64_t>(kBmpLayoutHeadBytes, bmp.size() + 9);
    cases.push_back({BmpShapeName(shape), Concat({bmp, Junk(9)}), Expect::kDecided, deciding});
    Bytes broken = Concat({bmp, Junk(9)});
    PutLe32(broken, 2, 20);  // a declared size that cannot hold the pixels
    cases.push_back({BmpShapeName(shape) + " declared short", broken, Expect::kDecided, deciding,
                     Refusal::kBmpPixelsPastFileSize});
  }
  const BmpShape streams[] = {{.headerSize = 40, .bits = 8, .compression = kBiRle8},
                              {.headerSize = 108, .bits = 0, .compression = kBiPng}};
  for (const BmpShape& shape : streams) {
    cases.push_back({BmpShapeName(shape), MakeBmpOf(shape), Expect::kLeftToWhole});
  }
  // A WebP's RIFF header and first chunk header decide a refusal; libwebp the rest.
  const Bytes webp = Concat({MakeWebp(WebpVariant::kLossless).bytes, Junk(5)});
  cases.push_back({"webp", webp, Expect::kLeftToWhole});
  Bytes wave = webp;
  std::copy_n("WAVE", 4, wave.begin() + 8);
  cases.push_back({"riff wave", wave, Expect::kDecided, kWebpHeadBytes, Refusal::kWebpNotWebp});
  cases.push_back({"webp past the end", WithLe32(webp, 4, 5000), Expect::kDecided, kWebpHeadBytes,
                   Refusal::kWebpPastEnd});
  // An icon's directory decides a refusal, its images an acceptance.
  const Bytes icon = Concat({MakeIconFile({{.png = true}, {.bits = 8}}), Junk(7)});
  const uint64_t directory = 6 + 2 * 16;
  cases.push_back({"icon", icon, Expect::kLeftToWhole});
  Bytes reserved = icon;
  reserved[6 + 16 + 3] = 1;
  cases.push_back(
      {"icon reserved byte", reserved, Expect::kDecided, directory, Refusal::kIconEntry});
  Bytes overlapping = icon;
  PutLe32(overlapping, 6 + 16 + 12, LoadLe32(&icon[6 + 12]) + 4);
  cases.push_back({"icon images overlapping", overlapping, Expect::kDecided, directory,
                   Refusal::kIconImagesOverlap});
  int decidedImages = 0;
  for (const HeadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Measurement whole = MeasureCandidate(c.bytes.data(), c.bytes.size(),
                                               MeasureRules::Carving(RuleSet::kComplete), nullptr);
    if (c.expect == Expect::kDecided) {
      EXPECT_EQ(whole.reason, c.reason);
    }
    for (uint64_t held = 0; held <= c.bytes.size(); ++held) {
      const Bytes head = Head(c.bytes, held);
      const auto fromHead = MeasureFromHead(head.data(), held, c.bytes.size(), RuleSet::kComplete);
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
  EXPECT_GE(decidedImages, 4);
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
