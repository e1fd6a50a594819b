// Measuring through the one dispatch: for every kind, the verdict, the length, the stored
// dimensions and, for a refusal, the check that refused it; with and without a walk's memo.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <png.h>

#include "carve/decode_budget.h"
#include "carve/measure.h"
#include "tests/support/gif_fixtures.h"
#include "tests/support/jpeg_fixture.h"
#include "tests/support/png_fixture.h"
#include "tests/support/refusal_print.h"
#include "tests/support/test_util.h"

namespace {

// A candidate for MeasureCandidate and the Measurement it should give; a refused case expects zero
// for length, width and height.
struct CandidateCase {
  const char* name;
  Bytes bytes;  // the candidate at offset 0, then whatever follows
  // Carving, Resource or a hand-built set. The second field of a hand-built set acts as a size
  // cap: a cap one byte under the PNG's size yields kPngTooLarge.
  MeasureRules rules;
  ImageKind kind;   // accepted: the image's; refused: the signature's (IMAGE_NONE: none)
  uint64_t length;  // of an image
  int32_t width;    // of an image
  int32_t height;
  Refusal reason;
};

const MeasureRules kCarving = MeasureRules::Carving();
const MeasureRules kResource = MeasureRules::Resource();

// The 37 junk bytes after the image make the expected length, image.size(), prove the measurer
// stops at the image's end, not at the buffer's.
CandidateCase Accepted(const char* name, const Bytes& image, ImageKind kind, int32_t width,
                       int32_t height, MeasureRules rules = kCarving) {
  return {name,          Concat({image, Junk(37)}), rules, kind, image.size(), width, height,
          Refusal::kNone};
}

// The kind a refusal names ("png: ..."): each reason belongs to one format.
ImageKind KindNamedBy(Refusal reason) {
  const std::string text = RefusalText(reason);
  for (const auto& [prefix, kind] :
       {std::pair{"bmp:", IMAGE_BMP}, std::pair{"png:", IMAGE_PNG}, std::pair{"jpeg:", IMAGE_JPEG},
        std::pair{"gif:", IMAGE_GIF}}) {
    if (text.starts_with(prefix)) return kind;
  }
  return IMAGE_NONE;
}

CandidateCase Refused(const char* name, Bytes bytes, Refusal reason,
                      MeasureRules rules = kCarving) {
  return {name, std::move(bytes), rules, KindNamedBy(reason), 0, 0, 0, reason};
}

// at() throws on a bad offset instead of writing out of bounds. One byte is enough for small
// values: 40 becomes 12 at offset 14, since the upper bytes are zero.
Bytes With(Bytes b, size_t at, uint8_t value) {
  b.at(at) = value;
  return b;
}

// Changing one bit damages the data without moving any chunk boundary.
Bytes Flipped(Bytes b, size_t at) {
  b.at(at) ^= 0x40;
  return b;
}

Bytes WithLe32(Bytes b, size_t at, uint32_t v) {
  PutLe32(b, at, v);
  return b;
}

const Bytes kPngSignature = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// An 8-bit greyscale image, the colour type that Carving refuses and Resource accepts.
Bytes Grey() {
  return MakePng(PngShape{6, 2, PNG_COLOR_TYPE_GRAY, 8, false, false});
}

// Fixtures are built at run time, so the cases come from a function. A bitmap cut to 7 bytes is
// not recognised at all. The flip lands at 8 + 25 + 8 + 2: past the signature, the 25-byte IHDR
// chunk and the next chunk's length and type, two bytes into its data.
std::vector<CandidateCase> Cases() {
  const Bytes bmp = MakeBmp(5, 3, 24);
  const Bytes png = MakePng(PngShape{9, 5, PNG_COLOR_TYPE_RGB, 8, false, false});
  GifBuilder gif("89a", 2);
  gif.GraphicControl().Image(60).Trailer();
  GifBuilder trailerFirst;
  trailerFirst.GraphicControl().Trailer();
  GifBuilder unknownFirst;
  // 0x21 opens an extension block, and its label byte 0x02 is one the measurer does not know.
  unknownFirst.Raw({0x21, 0x02, 1, 0, 0}).Image().Trailer();
  const Bytes cutGif = Head(MakeGif(300), 13 + 8 + 30);
  return {
      Accepted("bmp", bmp, IMAGE_BMP, 5, 3),
      Accepted("jpeg", Encode(Recipe(33, 21)), IMAGE_JPEG, 33, 21),
      Accepted("png", png, IMAGE_PNG, 9, 5),
      Accepted("png_unverified_for_a_resource", Grey(), IMAGE_PNG, 6, 2, kResource),
      Accepted("gif", gif.bytes(), IMAGE_GIF, 4, 3),
      Refused("junk", Junk(64), Refusal::kNoSignature),
      Refused("seven_bytes_of_a_bitmap", Head(bmp, 7), Refusal::kNoSignature),
      Refused("bmp_size_past_the_bytes", Head(bmp, bmp.size() - 1), Refusal::kBmpFileSize),
      Refused("bmp_pixel_offset", WithLe32(bmp, 10, 1079), Refusal::kBmpPixelOffset),
      Refused("bmp_bit_depth", With(bmp, 28, 1), Refusal::kBmpBitDepth),
      Refused("bmp_info_header_size", With(bmp, 14, 12), Refusal::kBmpInfoHeaderSize),
      Refused("bmp_planes", With(bmp, 26, 2), Refusal::kBmpPlanes),
      Refused("png_no_iend", Concat({kPngSignature, Junk(100)}), Refusal::kPngNoEnd),
      Refused("png_iend_past_the_bytes", Head(png, png.size() - 2), Refusal::kPngEndPastBytes),
      Refused("png_larger_than_the_rules", png, Refusal::kPngTooLarge,
              MeasureRules{true, png.size() - 1, false}),
      Refused("png_damaged", Flipped(png, 8 + 25 + 8 + 2), Refusal::kPngDecodeError),
      Refused("png_grey_when_carving", Grey(), Refusal::kPngColourType),
      Refused("png_too_large_to_verify",
              WithDeclaredSize(png, uint32_t{1000000}, uint32_t{1000000}),
              Refusal::kPngTooLargeToVerify),
      Refused("jpeg_without_start_marker", Concat({{0xFF, 0x00, 0x00, 0xE0}, Junk(100)}),
              Refusal::kJpegNoSoi),
      Refused("jpeg_tables_only", EncodeJpegTablesOnly(), Refusal::kJpegNoImage),
      Refused("jpeg_two_frame_headers", WithSecondFrameHeader(Encode(Recipe(16, 16))),
              Refusal::kJpegDecodeError),
      Refused("gif_short_screen", Head(gif.bytes(), 10), Refusal::kGifShortScreen),
      Refused("gif_trailer_first", trailerFirst.bytes(), Refusal::kGifTrailerFirst),
      Refused("gif_unknown_block_first", unknownFirst.bytes(), Refusal::kGifUnknownBlock),
      Refused("gif_image_cut", cutGif, Refusal::kGifTruncated),
  };
}

void PrintTo(const CandidateCase& c, std::ostream* os) {
  *os << c.name;
}

class MeasureCandidateTest : public ::testing::TestWithParam<CandidateCase> {};

TEST_P(MeasureCandidateTest, VerdictLengthSizeAndReason) {
  const CandidateCase& c = GetParam();
  const Bytes bytes = c.bytes;  // exact size: a read past the end is caught
  MeasureMemo memo(InputView::Memory(bytes.data(), bytes.size()));
  // The same case runs without and with a memo, and must give the same result both ways.
  for (MeasureMemo* m : {static_cast<MeasureMemo*>(nullptr), &memo}) {
    SCOPED_TRACE(m == nullptr ? "alone" : "with a memo");
    const Measurement got = MeasureCandidate(bytes.data(), bytes.size(), c.rules, m);
    EXPECT_EQ(got.reason, c.reason);
    // The expected verdict follows from the reason: kNone means an image; every other reason means
    // none.
    EXPECT_EQ(got.verdict, c.reason == Refusal::kNone ? Verdict::kImage : Verdict::kNone);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.length, c.length);
    EXPECT_EQ(got.width, c.width);
    EXPECT_EQ(got.height, c.height);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, MeasureCandidateTest, ::testing::ValuesIn(Cases()),
                         [](const auto& p) { return std::string(p.param.name); });

// A speculative walk's JPEG decode that is refused memory is left undecided, and says why.
TEST(MeasureCandidate, UndecidedJpegSaysItWasNotAdmitted) {
  const Bytes jpeg = Encode(Recipe(40, 40));
  DecodeBudget& budget = SharedDecodeBudget();
  const uint64_t capacity = budget.capacity();
  // With this budget the speculative decode cannot be admitted, which is the path under test.
  budget.Resize(1, 0);  // every decode counts, and none fits beside nothing
  // The true makes this memo speculative; the later memo passes false over the same bytes.
  MeasureMemo speculative(InputView::Memory(jpeg.data(), jpeg.size()), true);
  const Measurement m = MeasureCandidate(jpeg.data(), jpeg.size(), kCarving, &speculative);
  MeasureMemo alone(InputView::Memory(jpeg.data(), jpeg.size()), false);
  // The same candidate, measured through a memo that is not speculative, is decoded in full
  // despite the budget.
  const Measurement whole = MeasureCandidate(jpeg.data(), jpeg.size(), kCarving, &alone);
  // The shared budget is restored before the checks, so later tests never see the shrunken one.
  budget.Resize(capacity, uint64_t{16} << 20);
  // Not admitted is undecided, not refused: the walk is told to retry the candidate alone, with
  // length 0.
  EXPECT_EQ(m.verdict, Verdict::kRetryAlone);
  EXPECT_EQ(m.reason, Refusal::kJpegNotAdmitted);
  EXPECT_EQ(m.length, 0u);
  EXPECT_EQ(whole.verdict, Verdict::kImage);
  EXPECT_EQ(whole.reason, Refusal::kNone);
}

// Reports count by these texts: each is its own, and tells its format.
TEST(RefusalText, OneTextPerReasonPrefixedByItsFormat) {
  std::set<std::string> seen;
  // Walks every reason from 0 to kRefusalCount - 1. A duplicate text would merge two reasons in a
  // count, and "unknown" would mean a reason with no text.
  for (int i = 0; i < kRefusalCount; ++i) {
    const std::string text = RefusalText(static_cast<Refusal>(i));
    EXPECT_TRUE(seen.insert(text).second) << text;
    EXPECT_NE(text, "unknown") << i;
  }
  // These spot checks pin the exact wording that reports count by.
  EXPECT_EQ(std::string(RefusalText(Refusal::kBmpPixelOffset)),
            "bmp: pixel offset past a full palette");
  EXPECT_EQ(std::string(RefusalText(Refusal::kPngColourType)),
            "png: greyscale colour type refused");
  EXPECT_EQ(std::string(RefusalText(Refusal::kJpegNoSoi)), "jpeg: no start-of-image marker");
  EXPECT_EQ(std::string(RefusalText(Refusal::kGifTrailerFirst)), "gif: trailer before any image");
}

}  // namespace
