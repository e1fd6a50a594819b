/*
 * Tests VerifyPng on a file path and VerifyPngBytes on memory against generated PNGs. A
 * parameterized table covers valid palette and RGB(A) images, grey types refused for their colour
 * type, and truncated, damaged or oversized inputs, checking both the result and the refusal
 * reason. Separate tests check that an unopenable path yields -1 and that the expanded-size limit
 * decides before decoding. Others check that libpng's messages reach only the debug channel and
 * that a chunk claiming gigabytes is refused by the allocator.
 */
#include <gtest/gtest.h>

#include <png.h>

#include "base/afx/debug_output.h"
#include "carve/png/verify_png.h"
#include "tests/support/png_fixture.h"
#include "tests/support/refusal_print.h"
#include "tests/support/test_util.h"

namespace {

struct VerifyCase {
  const char* name;
  Bytes bytes;
  // 0 means accepted and 1 means refused, for both the path and the memory form.
  int result;
  PngRefusal why;  // of the bytes in memory: kNone exactly when the result is 0
};

void PrintTo(const VerifyCase& c, std::ostream* os) {
  *os << c.name;
}

// Both forms, the file and the bytes in memory, must reach the same decision.
class VerifyPngTest : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(VerifyPngTest, Decision) {
  const auto& c = GetParam();
  TempDir dir;
  WriteFileBytes(dir / "candidate.png", c.bytes);
  EXPECT_EQ(VerifyPng((dir / "candidate.png").c_str()), c.result);
  const Bytes exact = c.bytes;          // exact size: a read past the end is caught
  PngRefusal why = PngRefusal::kNoEnd;  // never verification's answer
  EXPECT_EQ(VerifyPngBytes(exact.data(), exact.size(), &why), c.result);
  EXPECT_EQ(why, c.why);
}

Bytes Png(uint32_t w, uint32_t h, int colorType, int depth, bool interlaced = false,
          bool transparency = false) {
  return MakePng(PngShape{w, h, colorType, depth, interlaced, transparency});
}

// The same bytes with one bit changed at the offset.
Bytes Flip(Bytes b, size_t at) {
  // at() throws out_of_range for an offset past the end, so a wrong offset fails loudly. XOR with
  // 0x40 flips bit 6 of that byte.
  b.at(at) ^= 0x40;
  return b;
}

Bytes Cut(const Bytes& b, size_t drop) {
  // drop must not exceed the size, or the end iterator would move before begin.
  return Bytes(b.begin(), b.end() - static_cast<std::ptrdiff_t>(drop));
}

const Bytes kRgb = Png(5, 4, PNG_COLOR_TYPE_RGB, 8);
// Offsets in kRgb: signature, IHDR, then one IDAT chunk.
constexpr size_t kIdatData = 8 + 25 + 8;
// The IDAT data length is read big-endian from bytes 33 to 36, the length field just after the
// 8-byte signature and the 25-byte IHDR. The CRC follows that many data bytes, so a length of 30
// would put it at 41 + 30 = 71.
const size_t kIdatCrc = kIdatData + (size_t{kRgb[33]} << 24 | size_t{kRgb[34]} << 16 |
                                     size_t{kRgb[35]} << 8 | size_t{kRgb[36]});

// Cutting 12 bytes removes the whole IEND chunk (length, type and CRC, no data), while cutting 1
// leaves it without the last CRC byte. A complete signature with nothing after it is a decode
// error, not a missing signature. A broken CRC on an ancillary tEXt chunk and junk after IEND are
// still accepted. A declared size just past the width or height limit fails in decoding, while a
// size within both limits whose expanded pixels are too many is refused before decoding.
INSTANTIATE_TEST_SUITE_P(
    Kinds, VerifyPngTest,
    ::testing::Values(
        VerifyCase{"indexed_8bit", Png(6, 5, PNG_COLOR_TYPE_PALETTE, 8), 0, PngRefusal::kNone},
        VerifyCase{"indexed_2bit_interlaced", Png(11, 9, PNG_COLOR_TYPE_PALETTE, 2, true), 0,
                   PngRefusal::kNone},
        VerifyCase{"indexed_with_trns", Png(6, 5, PNG_COLOR_TYPE_PALETTE, 4, false, true), 0,
                   PngRefusal::kNone},
        VerifyCase{"rgb_8bit", kRgb, 0, PngRefusal::kNone},
        VerifyCase{"rgb_16bit", Png(7, 3, PNG_COLOR_TYPE_RGB, 16), 0, PngRefusal::kNone},
        VerifyCase{"rgb_with_trns_interlaced", Png(9, 9, PNG_COLOR_TYPE_RGB, 8, true, true), 0,
                   PngRefusal::kNone},
        VerifyCase{"rgba_8bit", Png(4, 4, PNG_COLOR_TYPE_RGB_ALPHA, 8), 0, PngRefusal::kNone},
        VerifyCase{"rgba_16bit_interlaced", Png(13, 10, PNG_COLOR_TYPE_RGB_ALPHA, 16, true), 0,
                   PngRefusal::kNone},
        VerifyCase{"grey_1bit", Png(8, 8, PNG_COLOR_TYPE_GRAY, 1), 1, PngRefusal::kColourType},
        VerifyCase{"grey_8bit", Png(8, 8, PNG_COLOR_TYPE_GRAY, 8), 1, PngRefusal::kColourType},
        VerifyCase{"grey_16bit_with_trns", Png(3, 3, PNG_COLOR_TYPE_GRAY, 16, false, true), 1,
                   PngRefusal::kColourType},
        VerifyCase{"grey_alpha_8bit", Png(5, 2, PNG_COLOR_TYPE_GRAY_ALPHA, 8), 1,
                   PngRefusal::kColourType},
        VerifyCase{"grey_alpha_16bit_interlaced", Png(5, 9, PNG_COLOR_TYPE_GRAY_ALPHA, 16, true), 1,
                   PngRefusal::kColourType},
        VerifyCase{"empty_file", Bytes{}, 1, PngRefusal::kNoSignature},
        VerifyCase{"shorter_than_signature", Bytes(kRgb.begin(), kRgb.begin() + 7), 1,
                   PngRefusal::kNoSignature},
        VerifyCase{"signature_only", Bytes(kRgb.begin(), kRgb.begin() + 8), 1,
                   PngRefusal::kDecodeError},
        VerifyCase{"signature_byte_changed", Flip(kRgb, 7), 1, PngRefusal::kNoSignature},
        VerifyCase{"iend_missing", Cut(kRgb, 12), 1, PngRefusal::kDecodeError},
        VerifyCase{"iend_crc_cut", Cut(kRgb, 1), 1, PngRefusal::kDecodeError},
        VerifyCase{"cut_inside_idat", Bytes(kRgb.begin(), kRgb.begin() + kIdatData + 5), 1,
                   PngRefusal::kDecodeError},
        VerifyCase{"idat_data_damaged", Flip(kRgb, kIdatData + 3), 1, PngRefusal::kDecodeError},
        VerifyCase{"idat_crc_wrong", Flip(kRgb, kIdatCrc + 1), 1, PngRefusal::kDecodeError},
        VerifyCase{"signature_where_a_chunk_belongs", Concat({Cut(kRgb, 12), kRgb}), 1,
                   PngRefusal::kDecodeError},
        VerifyCase{"bad_ancillary_crc_is_only_a_warning",
                   Flip(InsertChunk(kRgb, kBehindIhdr, PngChunk("tEXt", {'k', 0, 'v'})),
                        kBehindIhdr + 8 + 3),
                   0, PngRefusal::kNone},
        VerifyCase{"trailing_bytes_after_iend", Concat({kRgb, Junk(9)}), 0, PngRefusal::kNone},
        VerifyCase{"width_over_the_limit", WithDeclaredSize(kRgb, kPngMaxWidth + 1, 4), 1,
                   PngRefusal::kDecodeError},
        VerifyCase{"height_over_the_limit", WithDeclaredSize(kRgb, 5, kPngMaxHeight + 1), 1,
                   PngRefusal::kDecodeError},
        VerifyCase{"declared_gigapixels", WithDeclaredSize(kRgb, kPngMaxWidth, kPngMaxHeight), 1,
                   PngRefusal::kTooLargeToVerify}),
    [](const auto& p) { return std::string(p.param.name); });

// Both a missing file and a missing directory give -1, apart from the refusal value 1.
TEST(VerifyPng, PathThatCannotBeOpened) {
  TempDir dir;
  EXPECT_EQ(VerifyPng((dir / "missing.png").c_str()), -1);
  EXPECT_EQ(VerifyPng((dir / "no-such-folder/x.png").c_str()), -1);
}

// Declared sizes alone decide the limit: an image of exactly kPngMaxImageBytes once expanded
// gets as far as decoding (and then runs out of data); one row more is refused up front.
TEST(VerifyPng, ExpandedSizeLimitIsCheckedBeforeDecoding) {
  // kRows is the largest row count whose expanded size, kRows * 49152 bytes, still fits within
  // kPngMaxImageBytes. kRows + 1 goes over the limit.
  constexpr uint32_t kWidth = 16384;  // RGB, 8 bits: 49152 bytes a row
  constexpr uint32_t kRows = static_cast<uint32_t>(kPngMaxImageBytes / (kWidth * 3));
  for (const uint32_t height : {kRows, kRows + 1}) {
    // A fresh capture in each iteration keeps each height's messages apart.
    DebugCapture debug;
    // Only the declared size changes: kRgb's small IDAT stays, so the height within the limit runs
    // out of data while decoding.
    const Bytes png = WithDeclaredSize(kRgb, kWidth, height);
    PngRefusal why = PngRefusal::kNone;
    EXPECT_EQ(VerifyPngBytes(png.data(), png.size(), &why), 1);
    EXPECT_EQ(why, height > kRows ? PngRefusal::kTooLargeToVerify : PngRefusal::kDecodeError);
    const bool refusedUpFront = debug.all().find("image too large to verify") != std::string::npos;
    EXPECT_EQ(refusedUpFront, height > kRows) << debug.all();
    // Both heights are expected to leave a libpng error message in the debug channel.
    EXPECT_NE(debug.all().find("libpng error: "), std::string::npos);
  }
}

// libpng's errors and warnings go to the debug channel and nowhere else.
TEST(VerifyPng, LibraryTextsGoToTheDebugChannel) {
  // The damaged IDAT CRC is fatal, while the damaged tEXt CRC is only a warning, so one message of
  // each kind is produced.
  const Bytes badIdat = Flip(kRgb, kIdatCrc + 1);
  const Bytes badText =
      Flip(InsertChunk(kRgb, kBehindIhdr, PngChunk("tEXt", {'k', 0, 'v'})), kBehindIhdr + 8 + 3);
  DebugCapture debug;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(VerifyPngBytes(badIdat.data(), badIdat.size()), 1);
  EXPECT_EQ(VerifyPngBytes(badText.data(), badText.size()), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // libpng's text ends with a space before the newline, and the match includes it.
  EXPECT_NE(debug.all().find("libpng error: IDAT: CRC error \n"), std::string::npos) << debug.all();
  EXPECT_NE(debug.all().find("libpng warning: tEXt: CRC error \n"), std::string::npos)
      << debug.all();
}

// A text chunk that declares two gigabytes in a 90-byte file: libpng only warns about the
// length, so the decode's own allocator has to refuse the block it would then ask for.
TEST(VerifyPng, ChunkLengthCannotClaimGigabytes) {
  // Keeps the signature and IHDR, then appends only the oversized chunk's head, with no CRC, IDAT
  // or IEND after it.
  Bytes png = Head(kRgb, kBehindIhdr);
  // The big-endian length 0x7A00000E is 2046820366 bytes, followed by the tEXt type and three data
  // bytes.
  const Bytes hugeText = {0x7A, 0x00, 0x00, 0x0E, 't', 'E', 'X', 't', 'k', 0, 'v'};
  png.insert(png.end(), hugeText.begin(), hugeText.end());
  DebugCapture debug;
  EXPECT_EQ(VerifyPngBytes(png.data(), png.size()), 1);
  EXPECT_NE(debug.all().find("libpng warning: tEXt: chunk data is too large \n"), std::string::npos)
      << debug.all();
  // The decode's own allocator reports the refused block as out of memory, after libpng has only
  // warned.
  EXPECT_NE(debug.all().find("out of memory"), std::string::npos) << debug.all();
}

}  // namespace
