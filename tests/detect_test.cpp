#include <gtest/gtest.h>

#include <random>

#include "carve/detect.h"
#include "tests/support/test_util.h"

namespace {

struct DetectCase {
  const char* name;
  Bytes bytes;
  ImageKind expected;
};

void PrintTo(const DetectCase& c, std::ostream* os) {
  *os << c.name;
}

class DetectTest : public ::testing::TestWithParam<DetectCase> {};

TEST_P(DetectTest, KindAtPosition) {
  const auto& c = GetParam();
  EXPECT_EQ(DetectImageKind(c.bytes.data(), static_cast<uint32_t>(c.bytes.size())), c.expected);
}

const Bytes kPng = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

Bytes With(Bytes b, size_t at, uint8_t v) {
  b[at] = v;
  return b;
}

INSTANTIATE_TEST_SUITE_P(
    Signatures, DetectTest,
    ::testing::Values(
        DetectCase{"jpeg_soi", {0xFF, 0xD8, 0xFF, 0x00, 0, 0, 0, 0}, IMAGE_JPEG},
        DetectCase{"jpeg_app0_any_bytes", {0xFF, 0x00, 0x00, 0xE0, 0, 0, 0, 0}, IMAGE_JPEG},
        DetectCase{"jpeg_app1_any_bytes", {0xFF, 0x12, 0x34, 0xE1, 0, 0, 0, 0}, IMAGE_JPEG},
        DetectCase{"jpeg_d8_without_ff", {0xFF, 0xD8, 0x00, 0xE2, 0, 0, 0, 0}, IMAGE_NONE},
        DetectCase{"ff_4d_is_nothing", {0xFF, 0x4D, 0, 0, 0, 0, 0, 0}, IMAGE_NONE},
        DetectCase{"bmp", {'B', 'M', 0, 0, 0, 0, 0, 0}, IMAGE_BMP},
        DetectCase{"bmp_lowercase", {'B', 'm', 0, 0, 0, 0, 0, 0}, IMAGE_NONE},
        DetectCase{"png", kPng, IMAGE_PNG},
        DetectCase{"png_byte7_differs", With(kPng, 7, 0x0B), IMAGE_NONE},
        DetectCase{"png_byte1_differs", With(kPng, 1, 'p'), IMAGE_NONE},
        DetectCase{"gif89a", {'G', 'I', 'F', '8', '9', 'a', 0, 0}, IMAGE_GIF},
        DetectCase{"gif87a", {'G', 'I', 'F', '8', '7', 'a', 0, 0}, IMAGE_GIF},
        DetectCase{"gif88a", {'G', 'I', 'F', '8', '8', 'a', 0, 0}, IMAGE_NONE},
        DetectCase{"gif89A", {'G', 'I', 'F', '8', '9', 'A', 0, 0}, IMAGE_NONE},
        DetectCase{"gif_lowercase", {'g', 'i', 'f', '8', '9', 'a', 0, 0}, IMAGE_NONE},
        DetectCase{"seven_bytes_only", {0xFF, 0xD8, 0xFF, 0xE0, 0, 0, 0}, IMAGE_NONE},
        DetectCase{"bmp_seven_bytes", {'B', 'M', 0, 0, 0, 0, 0}, IMAGE_NONE},
        DetectCase{"empty", {}, IMAGE_NONE}),
    [](const auto& p) { return std::string(p.param.name); });

// The vectorised lead search must never skip a position the detector would accept.
TEST(FindSignatureLead, AgreesWithByteByByteDetection) {
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    Bytes b(static_cast<size_t>(rng() % 300));
    // Dense signature bytes and whole signatures, so every kind, every pair the search tests
    // and every tail position is exercised.
    static const uint8_t kAlphabet[] = {0xFF, 'B', 'M', 0xD8, 0xE0, 0xE1, 0x89, 'P', 'G', 'I'};
    static const Bytes kWhole[] = {{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A},
                                   {'G', 'I', 'F', '8', '9', 'a'},
                                   {'G', 'I', 'F', '8', '7', 'a'},
                                   {0xFF, 0xD8, 0xFF}};
    for (size_t i = 0; i < b.size(); ++i) {
      const auto r = rng() % 24;
      if (r < 10) {
        b[i] = kAlphabet[r];
      } else if (r == 10) {
        const Bytes& whole = kWhole[rng() % 4];
        for (size_t k = 0; k < whole.size() && i + k < b.size(); ++k) b[i + k] = whole[k];
      } else {
        b[i] = static_cast<uint8_t>(rng());
      }
    }
    const uint8_t* end = b.data() + b.size();
    const uint8_t* from = b.data();
    while (from < end) {
      const uint8_t* lead = FindSignatureLead(from, end);
      for (const uint8_t* q = from; q < lead; ++q) {
        ASSERT_EQ(DetectImageKind(q, static_cast<uint32_t>(end - q)), IMAGE_NONE)
            << "skipped a candidate at " << (q - b.data()) << " in round " << round;
      }
      from = lead + 1;
    }
  }
}

TEST(FindSignatureLead, NeverReturnsOneOfTheLastSevenPositions) {
  Bytes b(40, 0xFF);
  const uint8_t* end = b.data() + b.size();
  EXPECT_EQ(FindSignatureLead(b.data() + 32, end), b.data() + 32);
  EXPECT_EQ(FindSignatureLead(b.data() + 33, end), end);
  EXPECT_EQ(FindSignatureLead(b.data() + 39, end), end);
}

}  // namespace
