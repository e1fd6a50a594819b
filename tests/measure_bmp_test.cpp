/*
 * Tests MeasureBmp: for each bitmap, whether it is accepted, which check refused it, and what it
 * writes to length, width and height. Most cases change one field of the 24-bit 4x2 bitmap from
 * Base() at its usual offset: declared size at 2, pixel offset at 10, info header size at 14,
 * width at 18, height at 22, planes at 26, bit depth at 28, compression at 30, image size at 34.
 * Each case also sets how many bytes the measurer may read. The outputs start at sentinels, so the
 * test can tell a written output from an untouched one.
 */
#include <gtest/gtest.h>

#include "carve/bmp/measure_bmp.h"
#include "tests/support/refusal_print.h"
#include "tests/support/test_util.h"

namespace {

// A 24-bit 4x2 bitmap: 54 + 2 rows of 12 bytes = 78 bytes.
Bytes Base() {
  return MakeBmp(4, 2, 24);
}

struct BmpCase {
  const char* name;
  Bytes bytes;
  // A value below the size of bytes stands for a buffer cut short: 13 is one byte under the
  // 14-byte file header.
  int32_t remaining;  // -1: the size of bytes
  bool accepted;
  uint32_t length;  // expected out length (0xDEAD: untouched)
  int32_t width;
  int32_t height;
  BmpRefusal why;  // the check that refused it, kNone when accepted
};

// Lets gtest name a failing case by its name instead of dumping its bytes.
void PrintTo(const BmpCase& c, std::ostream* os) {
  *os << c.name;
}

// Must differ from every length a case expects (78, 54, 20, 5, 0), or an untouched length would
// look like a written one.
constexpr uint32_t kUntouched = 0xDEAD;

// Works on a copy, so each case edits a fresh Base(); a capture-free lambda converts to the
// function pointer.
Bytes Edit(Bytes b, void (*f)(Bytes&)) {
  f(b);
  return b;
}

class MeasureBmpTest : public ::testing::TestWithParam<BmpCase> {};

TEST_P(MeasureBmpTest, Verdict) {
  const auto& c = GetParam();
  // The -7 sentinels cannot come from any case's bitmap, so a match proves the measurer wrote the
  // size.
  uint32_t length = kUntouched;
  int32_t width = -7;
  int32_t height = -7;
  // An accepted case must overwrite this with kNone, so the check proves the measurer reports
  // kNone itself.
  BmpRefusal why = BmpRefusal::kFileSize;  // never the answer for an accepted bitmap
  // With remaining = -1, the whole buffer is offered; for Base() that is 78 bytes.
  const int32_t remaining = c.remaining < 0 ? static_cast<int32_t>(c.bytes.size()) : c.remaining;
  EXPECT_EQ(MeasureBmp(c.bytes.data(), remaining, length, width, height, &why), c.accepted);
  EXPECT_EQ(why, c.why);
  EXPECT_EQ(length, c.length);
  EXPECT_EQ(width, c.width);
  EXPECT_EQ(height, c.height);
}

// Length is written once the declared size fits the bytes offered, so a later refusal still
// reports it; only the size checks leave it untouched. The size check reads the declared size as
// signed: 0x80000000 is refused. A declared size of 0 is accepted with length 0. The largest pixel
// offset allowed is 14 + 40 + 1024 = 1078; offset 0 passes. Width and height are written only on
// acceptance.
INSTANTIATE_TEST_SUITE_P(
    Checks, MeasureBmpTest,
    ::testing::Values(
        BmpCase{"valid_24bit", Base(), -1, true, 78, 4, 2, BmpRefusal::kNone},
        BmpCase{"thirteen_bytes", Base(), 13, false, kUntouched, -7, -7,
                BmpRefusal::kShortFileHeader},
        BmpCase{"size_equals_remaining", Base(), 78, true, 78, 4, 2, BmpRefusal::kNone},
        BmpCase{"size_one_over_remaining", Base(), 77, false, kUntouched, -7, -7,
                BmpRefusal::kFileSize},
        BmpCase{"headers_cut_at_53", Edit(Base(), [](Bytes& b) { PutLe32(b, 2, 20); }), 53, false,
                20, -7, -7, BmpRefusal::kShortInfoHeader},
        // The headers end at the last byte given: still read, up to the last check (a declared
        // size of 20 holds neither headers nor pixels).
        BmpCase{"headers_end_at_the_last_byte", Edit(Base(), [](Bytes& b) { PutLe32(b, 2, 20); }),
                54, false, 20, -7, -7, BmpRefusal::kPixelsPastFileSize},
        BmpCase{"headers_alone_at_the_last_byte", MakeBmp(0, 2, 24), 54, true, 54, 0, 2,
                BmpRefusal::kNone},
        BmpCase{"offset_1078_full_palette", MakeBmp(4, 2, 8), -1, true, 14 + 40 + 1024 + 8, 4, 2,
                BmpRefusal::kNone},
        BmpCase{"offset_1079_refused", Edit(Base(), [](Bytes& b) { PutLe32(b, 10, 1079); }), -1,
                false, 78, -7, -7, BmpRefusal::kPixelOffset},
        BmpCase{"offset_0_passes", Edit(Base(), [](Bytes& b) { PutLe32(b, 10, 0); }), -1, true, 78,
                4, 2, BmpRefusal::kNone},
        BmpCase{"bits_1_refused", Edit(Base(), [](Bytes& b) { PutLe16(b, 28, 1); }), -1, false, 78,
                -7, -7, BmpRefusal::kBitDepth},
        BmpCase{"bits_2_refused", Edit(Base(), [](Bytes& b) { PutLe16(b, 28, 2); }), -1, false, 78,
                -7, -7, BmpRefusal::kBitDepth},
        BmpCase{"bits_15_refused", Edit(Base(), [](Bytes& b) { PutLe16(b, 28, 15); }), -1, false,
                78, -7, -7, BmpRefusal::kBitDepth},
        BmpCase{"bits_4", Edit(Base(), [](Bytes& b) { PutLe16(b, 28, 4); }), -1, true, 78, 4, 2,
                BmpRefusal::kNone},
        BmpCase{"bits_16", Edit(Base(), [](Bytes& b) { PutLe16(b, 28, 16); }), -1, true, 78, 4, 2,
                BmpRefusal::kNone},
        BmpCase{"bits_32", MakeBmp(4, 2, 32), -1, true, 86, 4, 2, BmpRefusal::kNone},
        // The same header on the 24-bit rows: the declared size cannot hold 32-bit ones.
        BmpCase{"bits_32_on_24_bit_rows", Edit(Base(), [](Bytes& b) { PutLe16(b, 28, 32); }), -1,
                false, 78, -7, -7, BmpRefusal::kPixelsPastFileSize},
        BmpCase{"header_108_refused", Edit(Base(), [](Bytes& b) { PutLe32(b, 14, 108); }), -1,
                false, 78, -7, -7, BmpRefusal::kInfoHeaderSize},
        BmpCase{"header_12_refused", Edit(Base(), [](Bytes& b) { PutLe32(b, 14, 12); }), -1, false,
                78, -7, -7, BmpRefusal::kInfoHeaderSize},
        BmpCase{"planes_0_refused", Edit(Base(), [](Bytes& b) { PutLe16(b, 26, 0); }), -1, false,
                78, -7, -7, BmpRefusal::kPlanes},
        BmpCase{"planes_2_refused", Edit(Base(), [](Bytes& b) { PutLe16(b, 26, 2); }), -1, false,
                78, -7, -7, BmpRefusal::kPlanes},
        BmpCase{"negative_height_and_width_reported",
                Edit(Base(),
                     [](Bytes& b) {
                       // Width -3 and height -2 are stored as two's complement and come back
                       // signed, unchanged.
                       PutLe32(b, 18, static_cast<uint32_t>(-3));
                       PutLe32(b, 22, static_cast<uint32_t>(-2));
                       PutLe32(b, 30, 99);  // compression is never consulted
                     }),
                -1, true, 78, -3, -2, BmpRefusal::kNone},
        // Written as told, a 5-byte file would hold no image.
        BmpCase{"tiny_declared_size_refused", Edit(Base(), [](Bytes& b) { PutLe32(b, 2, 5); }), -1,
                false, 5, -7, -7, BmpRefusal::kPixelsPastFileSize},
        BmpCase{"declared_size_before_the_pixel_offset",
                Edit(MakeBmp(4, 2, 8), [](Bytes& b) { PutLe32(b, 2, 54); }), -1, false, 54, -7, -7,
                BmpRefusal::kPixelsPastFileSize},
        BmpCase{"declared_size_one_short_of_the_rows",
                Edit(Base(), [](Bytes& b) { PutLe32(b, 2, 77); }), -1, false, 77, -7, -7,
                BmpRefusal::kPixelsPastFileSize},
        // A compressed bitmap's pixels are the image size it declares.
        BmpCase{"compressed_image_size_past_the_declared_size",
                Edit(Base(),
                     [](Bytes& b) {
                       // Compression 1 makes the 25-byte image size count as the pixels: 54 + 25 =
                       // 79, one past the declared 78.
                       PutLe32(b, 30, 1);
                       PutLe32(b, 34, 25);
                     }),
                -1, false, 78, -7, -7, BmpRefusal::kPixelsPastFileSize},
        BmpCase{"zero_declared_size_accepted", Edit(Base(), [](Bytes& b) { PutLe32(b, 2, 0); }), -1,
                true, 0, 4, 2, BmpRefusal::kNone},
        BmpCase{"several_wrong_the_first_is_told",
                Edit(Base(),
                     [](Bytes& b) {
                       // Each of these four fields is wrong on its own, yet only the pixel offset
                       // is reported, so it is checked before the other three.
                       PutLe32(b, 10, 2000);
                       PutLe16(b, 28, 3);
                       PutLe32(b, 14, 12);
                       PutLe16(b, 26, 0);
                     }),
                -1, false, 78, -7, -7, BmpRefusal::kPixelOffset},
        BmpCase{"header_size_told_before_planes",
                Edit(Base(),
                     [](Bytes& b) {
                       // Both fields are wrong; kInfoHeaderSize is reported, so header size is
                       // checked before planes.
                       PutLe32(b, 14, 12);
                       PutLe16(b, 26, 0);
                     }),
                -1, false, 78, -7, -7, BmpRefusal::kInfoHeaderSize},
        BmpCase{"size_above_int32_max", Edit(Base(), [](Bytes& b) { PutLe32(b, 2, 0x80000000u); }),
                -1, false, kUntouched, -7, -7, BmpRefusal::kFileSize}),
    [](const auto& p) { return std::string(p.param.name); });

// Fields are assembled byte by byte: any alignment gives the same verdict.
TEST(MeasureBmp, AnyAlignment) {
  const Bytes bmp = MakeBmp(3, 3, 24);
  // Eight shifts give every start offset modulo 8, so each multi-byte field is misaligned in some
  // run.
  for (size_t shift = 0; shift < 8; ++shift) {
    Bytes buffer(shift, 0);
    buffer.insert(buffer.end(), bmp.begin(), bmp.end());
    uint32_t length = 0;
    int32_t w = 0, h = 0;
    // Called without the refusal pointer; only the bitmap's own bytes are offered, not the padding
    // in front.
    ASSERT_TRUE(MeasureBmp(buffer.data() + shift, static_cast<int32_t>(bmp.size()), length, w, h));
    EXPECT_EQ(length, bmp.size());
    EXPECT_EQ(w, 3);
    EXPECT_EQ(h, 3);
  }
}

}  // namespace
