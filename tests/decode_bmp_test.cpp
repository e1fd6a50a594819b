// A bitmap's rows as pictures show them: every variant a writer makes, pixel for pixel against
// the fixtures' own reader of the samples, with colours by the format's rules.
#include "carve/bmp/decode_bmp.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/bmp_fixture.h"
#include "tests/support/test_util.h"

namespace {

struct Canvas {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;
  std::vector<int> given;  // times each row was handed over
};

void TakeRow(void* context, uint32_t y, const uint8_t* rgba) {
  auto* c = static_cast<Canvas*>(context);
  if (c->rgba.empty()) {
    c->rgba.assign(size_t{c->width} * c->height * 4, 0);
    c->given.assign(c->height, 0);
  }
  ASSERT_LT(y, c->height);
  ++c->given[y];
  std::copy(rgba, rgba + size_t{c->width} * 4, c->rgba.begin() + size_t{y} * c->width * 4);
}

uint8_t Scaled(uint64_t value, uint32_t bits) {
  return static_cast<uint8_t>(std::lround(double(value) * 255.0 / double((1u << bits) - 1)));
}

// A 64-bit pixel's channel: signed 2.13 fixed point, 1.0 at 8192, shown clamped to 0..1.
uint8_t Fixed(uint64_t v, int channel) {
  const auto s = static_cast<int16_t>(static_cast<uint16_t>(v >> (16 * channel)));
  return static_cast<uint8_t>(std::clamp<int>(s, 0, 8192) * 255 / 8192);
}

// The colour of a sample by the format's rules: a palette entry (the fixtures write entry i as
// red 7i, green 255 - i, blue 3i), 5-5-5 or bit fields for 16 bits (the fixtures' alpha mask is
// the top bit), bytes for 24 and 32 bits (alpha only under a mask), 2.13 fixed point for 64.
std::array<uint8_t, 4> Expected(const BmpShape& s, uint64_t sample) {
  const bool masks = s.compression == kBiBitFields || s.compression == kBiAlphaBitFields;
  const bool alpha =
      masks && (s.headerSize == 40 ? s.compression == kBiAlphaBitFields : s.headerSize >= 56);
  switch (s.bits) {
    case 1:
    case 2:
    case 4:
    case 8: {
      const uint32_t entries = s.colorsUsed != 0 ? s.colorsUsed : 1u << s.bits;
      if (sample >= entries) return {0, 0, 0, 255};
      const auto i = static_cast<uint32_t>(sample);
      return {uint8_t(i * 7), uint8_t(255 - i), uint8_t(i * 3), 255};
    }
    case 16:
      return {Scaled(sample >> 10 & 31, 5), Scaled(sample >> 5 & 31, 5), Scaled(sample & 31, 5),
              uint8_t(alpha ? (sample >> 15 ? 255 : 0) : 255)};
    case 24:
    case 32:
      return {uint8_t(sample >> 16), uint8_t(sample >> 8), uint8_t(sample),
              uint8_t(alpha ? sample >> 24 : 255)};
    default:
      return {Fixed(sample, 2), Fixed(sample, 1), Fixed(sample, 0), Fixed(sample, 3)};
  }
}

TEST(BmpRows, EveryVariantPixelForPixel) {
  size_t checked = 0;
  for (const BmpShape& shape : EveryBmpVariant()) {
    if (shape.compression == kBiJpeg || shape.compression == kBiPng) continue;
    SCOPED_TRACE(BmpShapeName(shape));
    const Bytes bytes = MakeBmpOf(shape);
    std::string why;
    const std::optional<DecodedBmp> reference = DecodeBmp(bytes, &why);
    ASSERT_TRUE(reference) << why;
    Canvas canvas;
    const char* refused = "";
    ASSERT_TRUE(ReadBmpRowsWith(
        bytes.data(), bytes.size(), 1u << 20,
        [](void* c, uint32_t y, const uint8_t* rgba) { TakeRow(c, y, rgba); }, &canvas,
        canvas.width, canvas.height, refused))
        << refused;
    ASSERT_EQ(canvas.width, uint32_t(reference->width));
    ASSERT_EQ(canvas.height, uint32_t(reference->height));
    ASSERT_EQ(canvas.given, std::vector<int>(canvas.height, 1));
    for (int y = 0; y < reference->height; ++y) {
      for (int x = 0; x < reference->width; ++x) {
        const uint64_t sample = reference->samples[size_t(y) * reference->width + x];
        const std::array<uint8_t, 4> want = Expected(shape, sample);
        const uint8_t* got = &canvas.rgba[(size_t(y) * canvas.width + x) * 4];
        ASSERT_EQ(std::vector<uint8_t>(got, got + 4),
                  std::vector<uint8_t>(want.begin(), want.end()))
            << "at " << x << "," << y << " sample " << sample;
      }
    }
    ++checked;
  }
  EXPECT_GT(checked, 50u);
}

// Run-length data moves (skipped pixels stay transparent), stops at its end code, and drops
// what lies past the row's end or past the last row; rows it never reaches are not handed over.
TEST(BmpRows, RunLengthMovesAndOverrunsStayInside) {
  BmpShape shape{.headerSize = 40, .bits = 8, .compression = kBiRle8, .width = 4, .height = 4};
  Bytes bytes = MakeBmpOf(shape);
  const uint32_t at = bytes[10] | bytes[11] << 8;
  bytes.resize(at);
  const Bytes rle = {3, 5,              // row 0 (the bottom): three of index 5
                     0, 2, 1, 1,        // a move one right, one up: row 1, x 1 -> 4
                     9, 6,              // nine of index 6 from x 4: all past the row's end
                     0, 0,              // end of line: row 2
                     0, 3, 7, 8, 9, 0,  // three literal pixels, padded to an even count
                     0, 2, 0, 9,        // a move past the last row
                     2, 4,              // not reached
                     0, 1};
  bytes.insert(bytes.end(), rle.begin(), rle.end());
  PutLe32(bytes, 2, uint32_t(bytes.size()));
  Canvas canvas;
  const char* why = "";
  ASSERT_TRUE(ReadBmpRowsWith(
      bytes.data(), bytes.size(), 1u << 20,
      [](void* c, uint32_t y, const uint8_t* rgba) { TakeRow(c, y, rgba); }, &canvas, canvas.width,
      canvas.height, why))
      << why;
  // Rows from the top: 3 is the bottom row (three of 5), 2 was only moved through, 1 holds the
  // literal pixels, 0 is never reached.
  EXPECT_EQ(canvas.given, (std::vector<int>{0, 1, 0, 1}));
  const auto pixel = [&](int x, int y) {
    const uint8_t* p = &canvas.rgba[(size_t(y) * 4 + x) * 4];
    return std::vector<uint8_t>(p, p + 4);
  };
  const auto colour = [](uint8_t i) {
    return std::vector<uint8_t>{uint8_t(i * 7), uint8_t(255 - i), uint8_t(i * 3), 255};
  };
  EXPECT_EQ(pixel(0, 3), colour(5));
  EXPECT_EQ(pixel(2, 3), colour(5));
  EXPECT_EQ(pixel(3, 3), (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(pixel(0, 1), colour(7));
  EXPECT_EQ(pixel(2, 1), colour(9));
  EXPECT_EQ(pixel(3, 1), (std::vector<uint8_t>{0, 0, 0, 0}));
}

TEST(BmpRows, RefusedWithTheReason) {
  Bytes cut = MakeBmpOf({.headerSize = 40, .bits = 24, .width = 64, .height = 64});
  cut.resize(cut.size() / 2);
  Bytes undeclared =
      MakeBmpOf({.headerSize = 40, .bits = 24, .width = 64, .height = 64, .declareSize = false});
  undeclared.resize(undeclared.size() / 2);
  struct Case {
    const char* name;
    Bytes bytes;
    uint64_t maxPixels;
    const char* why;  // null: read, with the rows there are
    int rows;
  };
  const Case cases[] = {
      {"Jpeg", MakeBmpOf({.bits = 0, .compression = kBiJpeg, .width = 8, .height = 8}), 1u << 20,
       "JPEG or PNG", 0},
      {"TooLarge", MakeBmpOf({.width = 64, .height = 64}), 4095, "more pixels", 0},
      {"DeclaredPastItsBytes", cut, 1u << 20, "headers", 0},
      // No declared size: the bottom half that is there.
      {"UndeclaredCut", undeclared, 1u << 20, nullptr, 31},
  };
  for (const Case& c : cases) {
    Canvas canvas;
    const char* why = "";
    const bool read = ReadBmpRowsWith(
        c.bytes.data(), c.bytes.size(), c.maxPixels,
        [](void* context, uint32_t y, const uint8_t* rgba) { TakeRow(context, y, rgba); }, &canvas,
        canvas.width, canvas.height, why);
    EXPECT_EQ(read, c.why == nullptr) << c.name;
    if (c.why != nullptr) {
      EXPECT_NE(std::string(why).find(c.why), std::string::npos) << c.name << ": " << why;
      continue;
    }
    int rows = 0;
    for (int n : canvas.given) rows += n;
    EXPECT_EQ(rows, c.rows) << c.name;
  }
}

}  // namespace
