// The two rule sets over every variant of the bitmap and PNG formats: under the complete rules
// each is carved byte for byte at an odd offset between random bytes and decodes again; under the
// dialog's rules only what its checks accept is carved.
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>

#include <csetjmp>
#include <random>

#include "carve/bmp/measure_bmp.h"
#include "carve/carve_buffer.h"
#include "carve/measure.h"
#include "carve/run_ledger.h"
#include "output/output_folder.h"
#include "tests/support/bmp_fixture.h"
#include "tests/support/carve_files.h"
#include "tests/support/jpeg_fixture.h"
#include "tests/support/png_fixture.h"
#include "tests/support/refusal_print.h"
#include "tests/support/test_util.h"

namespace {

// The files a carve of data writes under rules, in name order.
std::vector<Bytes> Carved(const Bytes& data, RuleSet rules) {
  std::vector<Bytes> files;
  // The names only set the order; the test keeps just the bytes.
  for (auto& [name, bytes] : CarvedFiles(data, rules)) files.push_back(std::move(bytes));
  return files;
}

// libpng's own reading of a PNG, through its simplified interface.
bool LibpngDecodes(const Bytes& png, uint32_t width, uint32_t height) {
  // A png_image must be zeroed and carry PNG_IMAGE_VERSION before the read starts.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return false;
  // The format is set after the header is read, so PNG_IMAGE_SIZE sizes the buffer for four bytes
  // a pixel. A row stride of 0 means packed rows.
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
  const bool ok = png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) != 0;
  png_image_free(&image);
  // Success needs both a full decode and the expected dimensions.
  return ok && image.width == width && image.height == height;
}

// mgr comes first, so the error manager pointer libjpeg keeps in info->err can be cast back to the
// whole struct to reach the jump buffer.
struct JpegError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
};

// Replaces libjpeg's default error_exit, which ends the process, with a jump back to the setjmp in
// LibjpegDecodes.
[[noreturn]] void JumpOut(j_common_ptr info) {
  longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1);
}

// libjpeg's full decode of every scanline.
bool LibjpegDecodes(const Bytes& jpeg, uint32_t width, uint32_t height) {
  jpeg_decompress_struct info{};
  JpegError error{};
  info.err = jpeg_std_error(&error.mgr);
  error.mgr.error_exit = JumpOut;
  // setjmp returns 0 on the way in. It returns nonzero when any libjpeg call below fails through
  // JumpOut; the decompressor is then destroyed and the decode counts as failed.
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  // TRUE makes a stream of tables alone an error rather than a success.
  jpeg_read_header(&info, TRUE);
  jpeg_start_decompress(&info);
  // One scanline buffer is reused. Reading every line forces all of the entropy-coded data to be
  // decoded, not just the header.
  std::vector<uint8_t> row(size_t{info.output_width} * info.output_components);
  while (info.output_scanline < info.output_height) {
    JSAMPROW rows[] = {row.data()};
    jpeg_read_scanlines(&info, rows, 1);
  }
  // The size is taken before finish_decompress; if that call fails, the jump still returns false.
  const bool sized = info.image_width == width && info.image_height == height;
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return sized;
}

// ---- Bitmaps -------------------------------------------------------------------------------

class BitmapVariant : public ::testing::TestWithParam<BmpShape> {};

TEST_P(BitmapVariant, CarvedWholeUnderCompleteRulesAndByTheDialogOnlyWhereItsChecksAccept) {
  const BmpShape& shape = GetParam();
  const Bytes bmp = MakeBmpOf(shape);
  // Seeding from the bitmap's size gives each variant its own surroundings. 1001 plus an even
  // number is odd, so the bitmap lands at an odd offset; a 102-byte file starts at 1005.
  const uint32_t seed = static_cast<uint32_t>(bmp.size());
  const Bytes data =
      Concat({RandomBytes(1001 + 2 * (seed % 50), seed), bmp, RandomBytes(333, seed + 1)});

  const std::vector<Bytes> complete = Carved(data, RuleSet::kComplete);
  // Exactly one file: nothing in the random bytes may be carved as well.
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0], bmp);  // the length exact, the bytes as they lay

  std::string why;
  const auto decoded = DecodeBmp(complete[0], &why);
  ASSERT_TRUE(decoded) << why;
  // A negative height marks top-down rows, so the decoded height is its magnitude.
  const int32_t rows = std::abs(shape.height);
  EXPECT_EQ(decoded->width, shape.width);
  EXPECT_EQ(decoded->height, rows);
  // A JPEG or PNG bitmap carries its pixels as an embedded image, which the outside decoders
  // check. Every other encoding is compared sample by sample.
  if (shape.compression == kBiJpeg) {
    EXPECT_TRUE(LibjpegDecodes(decoded->embedded, shape.width, rows));
  } else if (shape.compression == kBiPng) {
    EXPECT_TRUE(LibpngDecodes(decoded->embedded, shape.width, rows));
  } else {
    for (int y = 0; y < rows; ++y) {
      for (int x = 0; x < shape.width; ++x) {
        ASSERT_EQ(decoded->samples[size_t(y) * shape.width + x], BmpSample(shape, x, y))
            << "pixel " << x << "," << y;
      }
    }
  }

  // The dialog numbers a bitmap that declares no size without writing a file for it; behind a
  // bitmap it refuses, it finds the JPEG or PNG its pixels are.
  std::vector<Bytes> expected;
  // Accepted with a declared size gives the bitmap; accepted without one gives no file. Refused,
  // the carve gives the embedded image if there is one, else nothing.
  if (DialogAcceptsBmp(shape)) {
    if (shape.declareSize) expected.push_back(bmp);
  } else if (!decoded->embedded.empty()) {
    expected.push_back(decoded->embedded);
  }
  EXPECT_EQ(Carved(data, RuleSet::kDialog), expected);
}

INSTANTIATE_TEST_SUITE_P(EveryHeaderDepthAndCompression, BitmapVariant,
                         ::testing::ValuesIn(EveryBmpVariant()),
                         [](const auto& p) { return BmpShapeName(p.param); });

// b is taken by value, so each case changes its own copy of the base bitmap.
Bytes WithLe32(Bytes b, size_t at, uint32_t v) {
  PutLe32(b, at, v);
  return b;
}

Bytes WithLe16(Bytes b, size_t at, uint16_t v) {
  PutLe16(b, at, v);
  return b;
}

struct RefusedBitmap {
  const char* name;
  Bytes bytes;
  Refusal complete;  // the complete rules' reason
  Refusal dialog;    // the dialog's, kNone where it accepts
};

void PrintTo(const RefusedBitmap& c, std::ostream* os) {
  *os << c.name;
}

std::vector<RefusedBitmap> RefusedBitmaps() {
  const Bytes rgb = MakeBmpOf({.headerSize = 40, .bits = 24});
  const Bytes rle = MakeBmpOf({.headerSize = 40, .bits = 8, .compression = kBiRle8, .width = 19});
  const Bytes jpeg = MakeBmpOf({.headerSize = 40, .bits = 0, .compression = kBiJpeg});
  const Bytes v5 = MakeBmpOf({.headerSize = 124, .bits = 24, .profileBytes = 64});
  const Bytes v5Linked =
      MakeBmpOf({.headerSize = 124, .bits = 24, .profileBytes = 64, .linkedProfile = true});
  // Masks behind a 40-byte header: three for bit fields, four (alpha too) for alpha bit fields.
  const Bytes fields = MakeBmpOf({.headerSize = 40, .bits = 16, .compression = kBiBitFields});
  const Bytes alphaFields =
      MakeBmpOf({.headerSize = 40, .bits = 32, .compression = kBiAlphaBitFields});
  // 14-byte file header, 40-byte info header and 256 four-byte palette entries for 8 bits.
  const uint32_t rleOffset = 14 + 40 + 1024;
  Bytes rleCut = rle;
  rleCut[rle.size() - 1] = 0;  // the end-of-bitmap code becomes the end of a line
  Bytes jpegBroken = jpeg;
  jpegBroken[14 + 40] = 0;  // no start-of-image marker where the pixels start
  // Fields patched in the file: 2 is the declared size, 10 the pixel offset, 14 the info header
  // size, 18 and 22 width and height, 26 planes, 28 bit count and 30 compression. 130 is 14 + 116,
  // the V5 profile size. In pixels_inside_the_masks, 14 + 40 + 12 - 1 = 65 lies one byte inside
  // the three masks. In pixels_inside_the_alpha_mask, 66 lies inside the fourth mask, which ends
  // at 70.
  return {
      // The fault both rule sets refuse: a declared size short of the pixels would be written
      // as a file that holds no image.
      {"declared_size_before_the_pixel_offset",
       WithLe32(MakeBmpOf({.headerSize = 40, .bits = 8}), 2, 54), Refusal::kBmpPixelsPastFileSize,
       Refusal::kBmpPixelsPastFileSize},
      {"declared_size_one_short_of_the_rows", WithLe32(rgb, 2, uint32_t(rgb.size() - 1)),
       Refusal::kBmpPixelsPastFileSize, Refusal::kBmpPixelsPastFileSize},
      {"declared_size_within_the_headers", WithLe32(rgb, 2, 20), Refusal::kBmpPixelsPastFileSize,
       Refusal::kBmpPixelsPastFileSize},
      {"profile_past_the_declared_size", WithLe32(v5, 130, 65), Refusal::kBmpPixelsPastFileSize,
       Refusal::kBmpInfoHeaderSize},
      {"header_size_of_no_writer", WithLe32(rgb, 14, 41), Refusal::kBmpHeaderKind,
       Refusal::kBmpInfoHeaderSize},
      {"three_bits", WithLe16(rgb, 28, 3), Refusal::kBmpEncoding, Refusal::kBmpBitDepth},
      {"rle8_at_24_bits", WithLe32(rgb, 30, kBiRle8), Refusal::kBmpEncoding, Refusal::kNone},
      {"os2_huffman", WithLe32(MakeBmpOf({.headerSize = 64, .bits = 1}), 30, 3),
       Refusal::kBmpEncoding, Refusal::kBmpBitDepth},
      {"cmyk_compression", WithLe32(rgb, 30, 11), Refusal::kBmpEncoding, Refusal::kNone},
      {"no_width", WithLe32(rgb, 18, 0), Refusal::kBmpDimensions, Refusal::kNone},
      {"negative_width", WithLe32(rgb, 18, uint32_t(-7)), Refusal::kBmpDimensions, Refusal::kNone},
      {"no_height", WithLe32(rgb, 22, 0), Refusal::kBmpDimensions, Refusal::kNone},
      {"two_planes", WithLe16(rgb, 26, 2), Refusal::kBmpPlanes, Refusal::kBmpPlanes},
      {"pixels_inside_the_headers", WithLe32(rgb, 10, 53), Refusal::kBmpPixelOffsetInHeaders,
       Refusal::kNone},
      {"pixels_inside_the_masks", WithLe32(fields, 10, 14 + 40 + 12 - 1),
       Refusal::kBmpPixelOffsetInHeaders, Refusal::kNone},
      {"pixels_inside_the_alpha_mask", WithLe32(alphaFields, 10, 14 + 40 + 12),
       Refusal::kBmpPixelOffsetInHeaders, Refusal::kNone},
      {"linked_profile_past_the_declared_size", WithLe32(v5Linked, 130, 65),
       Refusal::kBmpPixelsPastFileSize, Refusal::kBmpInfoHeaderSize},
      {"declared_size_past_the_bytes", WithLe32(rgb, 2, uint32_t(rgb.size() + 1)),
       Refusal::kBmpFileSize, Refusal::kBmpFileSize},
      {"no_size_and_rows_past_the_bytes", WithLe32(WithLe32(rgb, 2, 0), 22, 6),
       Refusal::kBmpPixelsPastEnd, Refusal::kNone},
      {"run_length_without_its_end", rleCut, Refusal::kBmpRleNoEnd, Refusal::kNone},
      {"run_length_past_the_declared_size", WithLe32(rle, 2, rleOffset + 4), Refusal::kBmpRleNoEnd,
       Refusal::kBmpPixelsPastFileSize},
      {"jpeg_pixels_not_a_jpeg", jpegBroken, Refusal::kBmpEmbeddedNotAnImage,
       Refusal::kBmpBitDepth},
      {"short_info_header", Head(MakeBmpOf({.headerSize = 108, .bits = 24}), 100),
       Refusal::kBmpShortInfoHeader, Refusal::kBmpFileSize},
  };
}

class RefusedBitmapTest : public ::testing::TestWithParam<RefusedBitmap> {};

TEST_P(RefusedBitmapTest, EachRuleSetSaysWhy) {
  const RefusedBitmap& c = GetParam();
  const Measurement complete = MeasureCandidate(c.bytes.data(), c.bytes.size(),
                                                MeasureRules::Carving(RuleSet::kComplete), nullptr);
  // The complete rules refuse every case here, so only their reason varies.
  EXPECT_EQ(complete.verdict, Verdict::kNone);
  EXPECT_EQ(complete.reason, c.complete);
  const Measurement dialog = MeasureCandidate(c.bytes.data(), c.bytes.size(),
                                              MeasureRules::Carving(RuleSet::kDialog), nullptr);
  EXPECT_EQ(dialog.reason, c.dialog);
  // The dialog's verdict follows its reason: kImage when it accepts, kNone otherwise.
  EXPECT_EQ(dialog.verdict, c.dialog == Refusal::kNone ? Verdict::kImage : Verdict::kNone);
}

INSTANTIATE_TEST_SUITE_P(Checks, RefusedBitmapTest, ::testing::ValuesIn(RefusedBitmaps()),
                         [](const auto& p) { return std::string(p.param.name); });

// The run-length walk: each code takes its own bytes, literal pixels padded to 16 bits, and the
// data ends behind the first end-of-bitmap code, wherever the bytes run on.
TEST(BmpRunLength, EndsBehindItsEndOfBitmapCode) {
  struct Stream {
    const char* name;
    bool fourBits;
    Bytes bytes;
    std::optional<uint64_t> end;
  };
  // In runs_and_lines, (3,9) is a run, (0,0) ends a line, (2,7) is a run and (0,1) ends the bitmap
  // after 8 bytes; the trailing (0,1) is never read. In odd_literal_rle8_padded, three literal
  // bytes are padded to four, so the end code closes at 8. An RLE4 literal of five pixels needs 3
  // bytes, padded to 4. In literal_rle8_holding_end_codes, the (0,1) pairs inside a four-byte
  // literal are pixels, not codes, so the walk ends at 10.
  const Stream streams[] = {
      {"runs_and_lines", false, {3, 9, 0, 0, 2, 7, 0, 1, 0, 1}, 8},
      {"move_takes_two_bytes", false, {0, 2, 0, 1, 0, 1}, 6},
      {"odd_literal_rle8_padded", false, {0, 3, 1, 2, 3, 0, 0, 1}, 8},
      {"even_literal_rle8", false, {0, 4, 0, 1, 0, 1, 0, 1}, 8},
      {"literal_rle4_five_pixels_in_three_bytes_padded",
       true,
       {0, 5, 0x12, 0x34, 0x50, 0, 0, 1},
       8},
      {"literal_rle4_three_pixels_in_two_bytes", true, {0, 3, 0x12, 0x30, 0, 1}, 6},
      {"literal_rle8_holding_end_codes", false, {0, 4, 0, 1, 0, 1, 9, 9, 0, 1}, 10},
      {"cut_inside_a_move", false, {0, 2, 0}, std::nullopt},
      {"cut_inside_literal_pixels", false, {0, 5, 1, 2, 3, 4}, std::nullopt},
      {"no_end_code", false, {5, 5, 0, 0, 5, 5}, std::nullopt},
  };
  for (const Stream& s : streams) {
    SCOPED_TRACE(s.name);
    BmpLayout layout;
    layout.pixels = s.fourBits ? BmpPixels::kRle4 : BmpPixels::kRle8;
    layout.pixelOffset = 0;
    // The walk starts at the first byte and may read the whole stream.
    layout.limit = layout.remaining = s.bytes.size();
    EXPECT_EQ(FindBmpRleEnd(s.bytes.data(), layout), s.end);
    // A declared size stops the walk where it ends.
    if (s.end && *s.end > 2) {
      // The limit stops one byte short of the end code's last byte, so the end is never reached.
      layout.limit = *s.end - 1;
      EXPECT_EQ(FindBmpRleEnd(s.bytes.data(), layout), std::nullopt);
    }
  }
}

// ---- PNGs ----------------------------------------------------------------------------------

class PngVariantTest : public ::testing::TestWithParam<PngShape> {};

TEST_P(PngVariantTest, CarvedWholeUnderCompleteRulesAndByTheDialogUnlessGrey) {
  const PngShape& shape = GetParam();
  const Bytes png = MakePng(shape);
  const uint32_t seed = static_cast<uint32_t>(png.size());
  // 501 plus an even number again puts the PNG at an odd offset. The trailing bytes use a fixed
  // seed.
  const Bytes data = Concat({RandomBytes(501 + 2 * (seed % 40), seed), png, RandomBytes(99, 3)});

  const std::vector<Bytes> complete = Carved(data, RuleSet::kComplete);
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0], png);
  EXPECT_TRUE(LibpngDecodes(complete[0], shape.width, shape.height));

  // The dialog's rules carve no grey PNG and every other variant whole.
  EXPECT_EQ(Carved(data, RuleSet::kDialog),
            IsGrey(shape) ? std::vector<Bytes>{} : std::vector<Bytes>{png});
}

INSTANTIATE_TEST_SUITE_P(ColourTypesDepthsAndInterlace, PngVariantTest,
                         ::testing::ValuesIn(EveryPngVariant()),
                         [](const auto& p) { return PngShapeName(p.param); });

}  // namespace
