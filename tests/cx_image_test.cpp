// CxImage::Create: depths, strides, palettes, and the memory cap free of overflow.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "carve/jpeg/cx_image.h"

namespace {

// One table row: the sides and bits passed to Create, whether a block comes back, and the depth,
// row stride and palette entries the header should then show. Refused rows carry the error text
// and zeros.
struct CreateCase {
  const char* name;
  uint32_t width;
  uint32_t height;
  uint32_t bits;
  bool created;
  uint16_t depth;
  int32_t stride;
  uint32_t entries;
  const char* error;  // last-error text after a refusal
};

// Lets gtest name a parameter by its case name instead of dumping the struct's bytes.
void PrintTo(const CreateCase& c, std::ostream* os) {
  *os << c.name;
}

class CreateTest : public ::testing::TestWithParam<CreateCase> {};

TEST_P(CreateTest, Block) {
  const CreateCase& c = GetParam();
  CxImage image;
  const uint8_t* block = image.Create(c.width, c.height, c.bits);
  // ASSERT ends the case at once, so the header checks never run on an unexpected refusal, and the
  // last error is printed to explain it.
  ASSERT_EQ(block != nullptr, c.created) << image.GetLastError();
  if (!c.created) {
    EXPECT_STREQ(image.GetLastError(), c.error);
    EXPECT_FALSE(image.HasPixels());
    return;
  }
  const BitmapInfoHeader& h = image.GetHeader();
  EXPECT_EQ(h.biSize, 40u);
  EXPECT_EQ(h.biWidth, static_cast<int32_t>(c.width));
  EXPECT_EQ(h.biHeight, static_cast<int32_t>(c.height));
  EXPECT_EQ(h.biPlanes, 1);
  EXPECT_EQ(h.biBitCount, c.depth);
  EXPECT_EQ(h.biCompression, 0u);
  // Rows are padded to a multiple of 4 bytes. For example, 33 pixels at 1 bit need 5 bytes, stored
  // as 8, and 3 pixels at 24 bits need 9, stored as 12.
  EXPECT_EQ(image.GetRowStride(), c.stride);
  EXPECT_EQ(h.biSizeImage, static_cast<uint32_t>(c.stride) * c.height);
  EXPECT_EQ(h.biClrUsed, c.entries);
  EXPECT_EQ(h.biClrImportant, 0u);
  // The block starts with a copy of the header, then a zeroed palette, then the rows.
  BitmapInfoHeader copy;
  std::memcpy(&copy, block, sizeof copy);
  EXPECT_EQ(copy.biWidth, h.biWidth);
  EXPECT_EQ(copy.biSizeImage, h.biSizeImage);
  EXPECT_EQ(copy.biClrUsed, c.entries);
  // Each palette entry takes 4 bytes right after the 40-byte header, and every one must be zero.
  for (uint32_t i = 0; i < 4 * c.entries; ++i) ASSERT_EQ(block[40 + i], 0) << i;
  // Rows follow the palette: at 8 bits that is 40 + 256 × 4 = 1064 bytes in.
  EXPECT_EQ(image.GetRow(0), block + 40 + 4 * c.entries);
  EXPECT_EQ(image.GetRow(static_cast<int32_t>(c.height) - 1),
            block + 40 + 4 * c.entries + (c.height - 1) * static_cast<uint32_t>(c.stride));
  EXPECT_EQ(image.GetRow(static_cast<int32_t>(c.height)), nullptr);
  // BlockBytes must agree with the block just laid out: header, palette and pixels.
  EXPECT_EQ(CxImage::BlockBytes(c.width, c.height, c.bits),
            40 + 4 * uint64_t{c.entries} + uint64_t{h.biSizeImage});
}

constexpr const char* kZero = "CImage::Create : width and height must be greater than zero";
constexpr const char* kCap = "CXIMAGE_MAX_MEMORY exceeded";

// In block_at_cap, 85333320 pixels × 3 bytes is a stride of 255999960, already a multiple of 4, so
// the block is 256000000 bytes. One pixel more gives 255999963, padded to 255999964, and the block
// passes the cap.
INSTANTIATE_TEST_SUITE_P(
    Depths, CreateTest,
    ::testing::Values(CreateCase{"zero_width", 0, 5, 24, false, 0, 0, 0, kZero},
                      CreateCase{"zero_height", 5, 0, 24, false, 0, 0, 0, kZero},
                      CreateCase{"bits_0_gives_1", 33, 2, 0, true, 1, 8, 2, ""},
                      CreateCase{"bits_1", 32, 2, 1, true, 1, 4, 2, ""},
                      CreateCase{"bits_2_gives_4", 9, 3, 2, true, 4, 8, 16, ""},
                      CreateCase{"bits_4", 8, 3, 4, true, 4, 4, 16, ""},
                      CreateCase{"bits_5_gives_8", 5, 2, 5, true, 8, 8, 256, ""},
                      CreateCase{"bits_8", 4, 2, 8, true, 8, 4, 256, ""},
                      CreateCase{"bits_16_gives_24", 3, 2, 16, true, 24, 12, 0, ""},
                      CreateCase{"bits_24", 5, 2, 24, true, 24, 16, 0, ""},
                      CreateCase{"bits_32_gives_24", 1, 1, 32, true, 24, 4, 0, ""},
                      CreateCase{"bits_40_gives_24", 2, 1, 40, true, 24, 8, 0, ""},
                      // One row whose block is exactly the cap, then one a pixel wider.
                      CreateCase{"block_at_cap", 85333320, 1, 24, true, 24, 255999960, 0, ""},
                      CreateCase{"block_over_cap", 85333321, 1, 24, false, 0, 0, 0, kCap},
                      CreateCase{"largest_jpeg", 65500, 65500, 24, false, 0, 0, 0, kCap},
                      CreateCase{"largest_jpeg_grey", 65500, 65500, 8, false, 0, 0, 0, kCap},
                      CreateCase{"largest_sides", UINT32_MAX, UINT32_MAX, 24, false, 0, 0, 0,
                                 kCap}),
    [](const auto& p) { return std::string(p.param.name); });

// 64-bit arithmetic: the largest JPEG's block is counted exactly, the largest sides saturate.
TEST(CxImageBlockBytes, NoOverflow) {
  // At 24 bits, 65500 pixels take 196500 bytes, a multiple of 4, so there is no padding. Times
  // 65500 rows the total is past 32 bits.
  EXPECT_EQ(CxImage::BlockBytes(65500, 65500, 24), 40 + uint64_t{196500} * 65500);
  EXPECT_EQ(CxImage::BlockBytes(65500, 65500, 8), 40 + 1024 + uint64_t{65500} * 65500);
  EXPECT_EQ(CxImage::BlockBytes(UINT32_MAX, UINT32_MAX, 32), UINT64_MAX);
}

// A second Create replaces the first block and drops its palette, and a refused one leaves no
// pixels at all.
TEST(CxImageCreate, NewBlockReplacesTheOld) {
  CxImage image;
  ASSERT_NE(image.Create(4, 4, 8), nullptr);
  ASSERT_NE(image.Create(2, 3, 24), nullptr);
  EXPECT_EQ(image.GetHeader().biBitCount, 24);
  EXPECT_EQ(image.GetPalette(), nullptr);
  EXPECT_EQ(image.Create(0, 3, 24), nullptr);
  EXPECT_FALSE(image.HasPixels());
}

}  // namespace
