// JPEG measurement: what is accepted, how long it is, and what the debug channel shows.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "base/afx/debug_output.h"
#include "carve/jpeg/cx_image.h"
#include "carve/jpeg/cx_mem_file.h"
#include "carve/jpeg/jpeg_source.h"
#include "tests/support/jpeg_fixture.h"
#include "tests/support/refusal_print.h"
#include "tests/support/test_util.h"

namespace {

// One expected outcome of MeasureJpeg. The width, height and length fields are checked only when
// accepted is true. The depth field is the bit count the decoded header must show. The text field
// is a fragment that must occur somewhere in the captured debug output. The why field is the
// refusal expected from both the out parameter and GetRefusal, and it stays kNone for an accepted
// sample.
struct Sample {
  Bytes data;
  int32_t remaining = -1;  // -1: all of data
  bool accepted = false;
  int32_t length = 0;
  int32_t width = 0;  // stored size
  int32_t height = 0;
  uint16_t depth = 0;
  std::string text;  // must appear in the debug output
  JpegRefusal why = JpegRefusal::kNone;
};

// Builds an accepted sample whose refusal stays kNone. The length is the span the measurement must
// report, and it can be shorter than data when junk or another image follows. An empty text
// matches any debug output.
Sample Accepts(Bytes data, size_t length, int32_t w, int32_t h, uint16_t depth,
               std::string text = "") {
  return {std::move(data), -1, true, static_cast<int32_t>(length), w, h, depth, std::move(text)};
}

// The length and sizes are left at zero because a refused measurement must leave its outputs at
// the test's -7 sentinels, and those fields are never compared.
Sample Refuses(Bytes data, std::string text, JpegRefusal why) {
  return {std::move(data), -1, false, 0, 0, 0, 0, std::move(text), why};
}

// Works on its own copy of b and splices extra in front of offset at. The cases use it to put
// stray bytes ahead of a marker.
Bytes Insert(Bytes b, size_t at, const Bytes& extra) {
  b.insert(b.begin() + static_cast<ptrdiff_t>(at), extra.begin(), extra.end());
  return b;
}

// The end-of-decode trace, where input and output scan numbers are equal. For example,
// ScanTrace(3) gives "input_scan_number=3, output_scan_number=3 \n".
std::string ScanTrace(int scans) {
  return "input_scan_number=" + std::to_string(scans) +
         ", output_scan_number=" + std::to_string(scans) + " \n";
}

// Holds a factory rather than a ready Sample, so the encoding for each case runs inside its own
// test and not during static initialisation.
struct MeasureCase {
  const char* name;
  std::function<Sample()> make;
};

// Lets GoogleTest print a parameter by its name instead of dumping the struct's bytes.
void PrintTo(const MeasureCase& c, std::ostream* os) {
  *os << c.name;
}

class MeasureJpegTest : public ::testing::TestWithParam<MeasureCase> {};

TEST_P(MeasureJpegTest, Verdict) {
  const Sample s = GetParam().make();
  // Clears the global marker value so that a value left by an earlier case cannot carry into this
  // one.
  g_nLastMarker = 0;
  DebugCapture debug;
  CxImage image;
  // The -7 sentinels reveal whether a refusal wrote to the outputs. The checks below require them
  // to stay unchanged unless the sample is accepted.
  int32_t length = -7;
  int32_t width = -7;
  int32_t height = -7;
  // A remaining of -1 means the whole buffer is measured. Any other value lets the measured span
  // end before the data does.
  const int32_t remaining = s.remaining < 0 ? static_cast<int32_t>(s.data.size()) : s.remaining;
  // Starts at a refusal no case expects, so a call that never writes why fails the check against
  // s.why.
  JpegRefusal why = JpegRefusal::kLengthOutside;  // no case here ends that way
  const bool accepted = image.MeasureJpeg(s.data.data(), remaining, length, width, height, &why);

  EXPECT_EQ(accepted, s.accepted) << debug.all();
  EXPECT_EQ(why, s.why);
  EXPECT_EQ(image.GetRefusal(), s.why);
  EXPECT_EQ(length, s.accepted ? s.length : -7);
  EXPECT_EQ(width, s.accepted ? s.width : -7);
  EXPECT_EQ(height, s.accepted ? s.height : -7);
  // An empty expected text is found at position 0, so cases without a message pass this check
  // trivially.
  EXPECT_NE(debug.all().find(s.text), std::string::npos) << debug.all();
  EXPECT_FALSE(image.HasPixels());  // released whatever the outcome
  if (s.accepted) {
    // Decoded at 1/8 of the stored size, rounded up.
    EXPECT_EQ(image.GetHeader().biWidth, (s.width + 7) / 8);
    // Same rounding as the width. For example, a height of 45 decodes to (45 + 7) / 8 = 6 rows.
    EXPECT_EQ(image.GetHeader().biHeight, (s.height + 7) / 8);
    EXPECT_EQ(image.GetHeader().biBitCount, s.depth);
  }
}

// Expects the whole encoding to be measured at its recipe size, ending with the trace for the
// fixture's own scan count.
Sample Kind(JpegRecipe recipe, uint16_t depth) {
  const JpegFixture f = EncodeJpeg(recipe);
  return Accepts(f.bytes, f.bytes.size(), recipe.width, recipe.height, depth, ScanTrace(f.scans));
}

// Each entry builds its sample lazily. The same table also drives the standard-error test below.
const MeasureCase kCases[] = {
    {"baseline_420", [] { return Kind(Recipe(67, 45), 24); }},
    {"baseline_444",
     [] {
       JpegRecipe s = Recipe(40, 33);
       s.subsample420 = false;
       return Kind(s, 24);
     }},
    {"progressive",
     [] {
       JpegRecipe s = Recipe(67, 45);
       s.progressive = true;
       return Kind(s, 24);
     }},
    {"greyscale",
     [] {
       JpegRecipe s = Recipe(30, 17);
       s.color = JpegColor::kGrey;
       return Kind(s, 8);
     }},
    {"greyscale_progressive",
     [] {
       JpegRecipe s = Recipe(30, 17);
       s.color = JpegColor::kGrey;
       s.progressive = true;
       return Kind(s, 8);
     }},
    {"cmyk",
     [] {
       JpegRecipe s = Recipe(24, 20);
       s.color = JpegColor::kCmyk;
       return Kind(s, 24);
     }},
    {"five_components_keep_what_fits",
     [] {
       // The library reads a scan of the first four only, and delivers all five per pixel:
       // more bytes per row than a 24-bit image row holds.
       JpegRecipe s = Recipe(21, 9);
       s.color = JpegColor::kFiveComponents;
       const Bytes jpeg = WithoutLastScan(Encode(s));
       return Accepts(jpeg, jpeg.size(), 21, 9, 24);
     }},
    {"restart_every_mcu",
     [] {
       JpegRecipe s = Recipe(50, 40);
       s.restartInterval = 1;
       return Kind(s, 24);
     }},
    {"arithmetic",
     [] {
       JpegRecipe s = Recipe(50, 40);
       s.arithmetic = true;
       return Kind(s, 24);
     }},
    {"arithmetic_progressive",
     [] {
       JpegRecipe s = Recipe(50, 40);
       s.arithmetic = true;
       s.progressive = true;
       return Kind(s, 24);
     }},
    {"exif_thumbnail_skipped_whole",
     [] {
       // The APP1 payload carries a complete small JPEG. The measurement must skip it in a single
       // step of payload.size() bytes and report the outer 64×48 image, not the 16×12 thumbnail.
       const Bytes payload = MakeExifPayload(Encode(Recipe(16, 12)));
       JpegRecipe s = Recipe(64, 48);
       s.app1 = payload;
       s.jfif = false;
       const Bytes jpeg = Encode(s);
       return Accepts(jpeg, jpeg.size(), 64, 48, 24,
                      "SkipInputData: " + std::to_string(payload.size()) + " \n");
     }},
    {"marker_traced_while_skipping",
     [] {
       JpegRecipe s = Recipe(16, 16);
       s.app1 = Concat({{'E', 'x', 'i', 'f', 0, 0}, Junk(6000)});  // refills mid-segment
       const Bytes jpeg = Encode(s);
       return Accepts(jpeg, jpeg.size(), 16, 16, 24, "marker: e1 \n");
     }},
    {"followed_by_junk",
     [] {
       const Bytes jpeg = Encode(Recipe(33, 21));
       // Only the image's own bytes count: the length stops where the JPEG ends, however much junk
       // follows.
       return Accepts(Concat({jpeg, Junk(5000)}), jpeg.size(), 33, 21, 24);
     }},
    {"followed_by_second_jpeg",
     [] {
       const Bytes a = Encode(Recipe(33, 21));
       // The second image is not absorbed, so the length is the first image's size alone.
       return Accepts(Concat({a, Encode(Recipe(8, 8))}), a.size(), 33, 21, 24);
     }},
    {"cut_in_scan_data",
     [] {
       // A cut inside the scan data is still accepted. The length is the cut size and the decoder
       // warns about a premature end.
       const Bytes jpeg = Head(Encode(Recipe(64, 64)), 900);
       return Accepts(jpeg, jpeg.size(), 64, 64, 24, "Premature end of JPEG file\n");
     }},
    {"cut_progressive",
     [] {
       JpegRecipe s = Recipe(64, 64);
       s.progressive = true;
       const Bytes jpeg = Encode(s);
       // Inside the first scan's data, behind its 12-byte header.
       const size_t cut = FindSegment(jpeg, 0xDA) + 2 + 12 + 10;
       return Accepts(Head(jpeg, cut), cut, 64, 64, 24, "Premature end of JPEG file\n");
     }},
    {"hostile_declares_65500_reads_one_byte",
     [] {
       // Only one byte of scan data backs a 65500×65500 declaration. The declared size is still
       // reported, and the decoder runs out of input with a premature-end warning.
       const Bytes jpeg = HostileJpeg(65500, 65500, false);
       return Accepts(jpeg, jpeg.size(), 65500, 65500, 24, "Premature end of JPEG file\n");
     }},
    {"hostile_progressive_declares_12000_reads_one_byte",
     [] {
       // Stopped inside jpeg_start_decompress, it ends with the full decode's end trace.
       const Bytes jpeg = HostileJpeg(12000, 12000, true);
       // Unlike the baseline case, the debug output here ends with the single-scan trace rather
       // than the premature-end warning.
       return Accepts(jpeg, jpeg.size(), 12000, 12000, 24, ScanTrace(1));
     }},
    {"remaining_ends_before_the_buffer",
     [] {
       const Bytes jpeg = Encode(Recipe(64, 64));
       // The buffer holds the whole image, but only its first 1000 bytes are offered. So the
       // reported length is 1000, the same as if the data were cut there.
       Sample s = Accepts(jpeg, 1000, 64, 64, 24, "Premature end of JPEG file\n");
       s.remaining = 1000;
       return s;
     }},
    {"wrong_restart_marker_is_a_warning",
     [] {
       JpegRecipe s = Recipe(32, 32);
       s.restartInterval = 1;
       Bytes jpeg = Encode(s);
       // Renames the first RST0 found after the scan marker to RST4. The restart sequence is then
       // out of order, which the decoder reports as a warning while still accepting the image.
       const size_t scan = FindSegment(jpeg, 0xDA);
       for (size_t i = scan + 2; i + 1 < jpeg.size(); ++i) {
         if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xD0) {
           jpeg[i + 1] = 0xD4;
           break;
         }
       }
       return Accepts(jpeg, jpeg.size(), 32, 32, 24, "Corrupt JPEG data: found marker 0xd4");
     }},
    {"extraneous_bytes_before_marker",
     [] {
       const Bytes plain = Encode(Recipe(16, 16));
       // Three stray bytes are placed directly in front of the quantisation-table segment, 0xDB.
       const Bytes jpeg = Insert(plain, FindSegment(plain, 0xDB), {1, 2, 3});
       return Accepts(jpeg, jpeg.size(), 16, 16, 24,
                      "Corrupt JPEG data: 3 extraneous bytes before marker 0xdb\n");
     }},
    {"tables_only",
     [] {
       return Refuses(EncodeJpegTablesOnly(), "JPEG datastream contains no image\n",
                      JpegRefusal::kNoImage);
     }},
    {"not_a_jpeg",
     [] {
       // The first two bytes are FF 00 rather than a start-of-image marker, which is refused as
       // kNoSoi.
       return Refuses(Concat({{0xFF, 0x00, 0x00, 0xE0}, Junk(100)}),
                      "Not a JPEG file: starts with 0xff 0x00\n", JpegRefusal::kNoSoi);
     }},
    {"empty", [] { return Refuses({}, "Empty input file\n", JpegRefusal::kNoSoi); }},
    {"one_byte",
     [] {
       return Refuses({0xFF}, "Not a JPEG file: starts with 0xff 0xff\n", JpegRefusal::kNoSoi);
     }},
    {"start_marker_only",
     [] {
       // A start-of-image marker with nothing usable behind it is refused as having no image, not
       // as lacking a start marker.
       return Refuses({0xFF, 0xD8, 0xFF}, "JPEG datastream contains no image\n",
                      JpegRefusal::kNoImage);
     }},
    {"error_after_image_created",
     [] {
       // The second frame header is read after the image has been set up, so the failure is a
       // decode error.
       return Refuses(WithSecondFrameHeader(Encode(Recipe(16, 16))),
                      "Invalid JPEG file structure: two SOF markers\n", JpegRefusal::kDecodeError);
     }},
    {"huge_progressive_header_bounded",
     [] {
       JpegRecipe s = Recipe(16, 16);
       s.progressive = true;
       // With a progressive image of this declared size, the library would need a backing store.
       // The test expects that failure to be turned into kTooLarge.
       return Refuses(WithDeclaredSize(Encode(s), 65500, 65500), "Backing store not supported\n",
                      JpegRefusal::kTooLarge);
     }},
    {"too_many_scans",
     [] {
       JpegRecipe s = Recipe(16, 16);
       s.progressive = true;
       // Six hundred copies of the last scan are appended, yet the message names scan 501, which
       // is where the refusal is raised.
       return Refuses(WithLastScanRepeated(Encode(s), 600), "Too many scans: 501 \n",
                      JpegRefusal::kTooManyScans);
     }},
};

// Each instance is named after its case, so a failure points directly at the fixture.
INSTANTIATE_TEST_SUITE_P(Fixtures, MeasureJpegTest, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Warnings and errors reach the debug channel, never standard error, even when it is silent.
TEST(MeasureJpegMessages, NothingGoesToStandardError) {
  // With the channel's own echo to standard error turned off, any text captured below could only
  // come from the decoder writing there directly.
  SetDebugToStderr(false);
  for (const MeasureCase& c : kCases) {
    const Sample s = c.make();
    const int32_t remaining = s.remaining < 0 ? static_cast<int32_t>(s.data.size()) : s.remaining;
    CxImage image;
    int32_t length = 0, width = 0, height = 0;
    ::testing::internal::CaptureStderr();
    // Called without the refusal pointer, which this overload evidently accepts as omitted.
    image.MeasureJpeg(s.data.data(), remaining, length, width, height);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.name;
  }
}

// The scale changes the decoded size only: the length and the reported size stay. (The scale is
// an int here so that a case prints as a number, not as a character.)
class JpegScaleTest : public ::testing::TestWithParam<int> {};

TEST_P(JpegScaleTest, LengthAndStoredSizeDoNotDependOnScale) {
  const auto scale = static_cast<uint8_t>(GetParam());
  const Bytes jpeg = Encode(Recipe(67, 45));
  CxImage image;
  image.SetJpegScale(scale);
  int32_t length = 0, width = 0, height = 0;
  ASSERT_TRUE(
      image.MeasureJpeg(jpeg.data(), static_cast<int32_t>(jpeg.size()), length, width, height));
  EXPECT_EQ(length, static_cast<int32_t>(jpeg.size()));
  EXPECT_EQ(width, 67);
  EXPECT_EQ(height, 45);
  // This is ceiling division. At scale 4, for example, 67 becomes (67 + 3) / 4 = 17 and 45 becomes
  // 12.
  EXPECT_EQ(image.GetHeader().biWidth, (67 + scale - 1) / scale);
  EXPECT_EQ(image.GetHeader().biHeight, (45 + scale - 1) / scale);
}

INSTANTIATE_TEST_SUITE_P(Scales, JpegScaleTest, ::testing::Values(1, 2, 4, 8),
                         [](const auto& p) { return "OneOver" + std::to_string(p.param); });

TEST(JpegScale, DefaultsToOneEighthAndIgnoresUnsupported) {
  CxImage image;
  EXPECT_EQ(image.GetJpegScale(), 8);
  // Scale 3 is unsupported. The value set before it, 8 here, is kept.
  image.SetJpegScale(3);
  EXPECT_EQ(image.GetJpegScale(), 8);
  image.SetJpegScale(1);
  EXPECT_EQ(image.GetJpegScale(), 1);
}

// A 16×16 picture whose top 8 rows hold one colour and bottom 8 another: at 1/8 each half is
// one uniform output row, decoded exactly at quality 100.
uint8_t TwoHalves(int y, int c, const uint8_t (&top)[4], const uint8_t (&bottom)[4]) {
  // Only the row decides the value. At the 1/8 scale, each 8-row half becomes one output row.
  return y < 8 ? top[c] : bottom[c];
}

class DecodedImage : public ::testing::Test {
 protected:
  // Decodes through a memory stream at the default 1/8 scale. The 16 stored rows must come out as
  // two rows, and the whole encoding must be consumed.
  void Decode(const JpegRecipe& recipe) {
    m_jpeg = EncodeJpeg(recipe).bytes;
    CxMemFile stream(m_jpeg.data(), static_cast<int32_t>(m_jpeg.size()));
    int32_t length = 0;
    ASSERT_TRUE(m_image.DecodeJpeg(stream, length));
    ASSERT_EQ(length, static_cast<int32_t>(m_jpeg.size()));
    ASSERT_EQ(m_image.GetHeader().biHeight, 2);
  }
  Bytes m_jpeg;
  CxImage m_image;
};

TEST_F(DecodedImage, GreyHasDepth8AndAGreyRamp) {
  // Only component 0 is read for a grey image, so the zeros after 200 and 40 are unused.
  static constexpr uint8_t kTop[4] = {200};
  static constexpr uint8_t kBottom[4] = {40};
  JpegRecipe s = Recipe(16, 16);
  s.color = JpegColor::kGrey;
  s.quality = 100;
  s.sample = [](int, int y, int c) { return TwoHalves(y, c, kTop, kBottom); };
  Decode(s);
  EXPECT_EQ(m_image.GetHeader().biBitCount, 8);
  EXPECT_EQ(m_image.GetHeader().biClrUsed, 256u);
  const uint8_t* palette = m_image.GetPalette();
  ASSERT_NE(palette, nullptr);
  // Each palette entry is four bytes with the grey value repeated three times and a zero last, so
  // index i maps to grey i.
  for (int i = 0; i < 256; ++i) {
    const Bytes entry(palette + 4 * i, palette + 4 * i + 4);
    const auto v = static_cast<uint8_t>(i);
    ASSERT_EQ(entry, (Bytes{v, v, v, 0})) << i;
  }
  // Rows lie bottom-up.
  EXPECT_EQ(Bytes(m_image.GetRow(0), m_image.GetRow(0) + 2), (Bytes{40, 40}));
  EXPECT_EQ(Bytes(m_image.GetRow(1), m_image.GetRow(1) + 2), (Bytes{200, 200}));
}

TEST_F(DecodedImage, CmykBecomesThreeBytesScaledByBlack) {
  static constexpr uint8_t kTop[4] = {200, 100, 50, 255};  // C, M, Y, K
  static constexpr uint8_t kBottom[4] = {10, 20, 30, 128};
  JpegRecipe s = Recipe(16, 16);
  s.color = JpegColor::kCmyk;
  s.quality = 100;
  s.sample = [](int, int y, int c) { return TwoHalves(y, c, kTop, kBottom); };
  Decode(s);
  EXPECT_EQ(m_image.GetHeader().biBitCount, 24);
  EXPECT_EQ(m_image.GetHeader().biClrUsed, 0u);
  // The expected order is blue, green, red, each scaled by K/255. For the bottom half, 128·30/255
  // = 15, 128·20/255 = 10 and 128·10/255 = 5, with integer division.
  auto converted = [](const uint8_t(&p)[4]) {
    return Bytes{static_cast<uint8_t>(p[3] * p[2] / 255), static_cast<uint8_t>(p[3] * p[1] / 255),
                 static_cast<uint8_t>(p[3] * p[0] / 255)};
  };
  const Bytes top = converted(kTop);
  const Bytes bottom = converted(kBottom);
  EXPECT_EQ(top, (Bytes{50, 100, 200}));
  EXPECT_EQ(bottom, (Bytes{15, 10, 5}));
  EXPECT_EQ(Bytes(m_image.GetRow(0), m_image.GetRow(0) + 6), Concat({bottom, bottom}));
  EXPECT_EQ(Bytes(m_image.GetRow(1), m_image.GetRow(1) + 6), Concat({top, top}));
}

TEST_F(DecodedImage, RgbKeepsTheLibrarysComponentOrder) {
  // With 4:4:4 sampling at quality 100, the red and blue halves must come back in the library's
  // order, component 0 first, within rounding.
  static constexpr uint8_t kRed[4] = {255, 0, 0};
  static constexpr uint8_t kBlue[4] = {0, 0, 255};
  JpegRecipe s = Recipe(16, 16);
  s.subsample420 = false;
  s.quality = 100;
  s.sample = [](int, int y, int c) { return TwoHalves(y, c, kRed, kBlue); };
  Decode(s);
  EXPECT_EQ(m_image.GetHeader().biClrUsed, 0u);
  const uint8_t* bottom = m_image.GetRow(0);
  const uint8_t* top = m_image.GetRow(1);
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(top[c], kRed[c], 2) << c;  // colour conversion rounds both ways
    EXPECT_NEAR(bottom[c], kBlue[c], 2) << c;
  }
}

// At full scale, a 65500×65500 image would need more memory than the cap allows. So the refusal
// carries the cap's error, and the outputs and pixels are left untouched.
TEST(MeasureJpegFullScale, LargestDeclaredSizeIsRefusedByTheCap) {
  const Bytes jpeg = WithDeclaredSize(Encode(Recipe(16, 16)), 65500, 65500);
  CxImage image;
  image.SetJpegScale(1);
  int32_t length = -7, width = -7, height = -7;
  JpegRefusal why = JpegRefusal::kNone;
  EXPECT_FALSE(image.MeasureJpeg(jpeg.data(), static_cast<int32_t>(jpeg.size()), length, width,
                                 height, &why));
  EXPECT_STREQ(image.GetLastError(), "CXIMAGE_MAX_MEMORY exceeded");
  EXPECT_EQ(why, JpegRefusal::kTooLarge);
  EXPECT_EQ(length, -7);
  EXPECT_FALSE(image.HasPixels());
}

// A gate that admits no decode: the verdict is left open, and said so.
class ClosedGate : public DecodeGate {
 public:
  // Admit always says no. Leave fails the test, so a refused admission must never be followed by a
  // Leave call.
  bool Admit(uint64_t) override { return false; }
  void Leave(uint64_t) override { ADD_FAILURE() << "left without being admitted"; }
};

TEST(MeasureJpegGate, RefusedAdmissionIsNotARefusalOfTheImage) {
  const Bytes jpeg = Encode(Recipe(16, 16));
  ClosedGate gate;
  CxImage image;
  image.SetDecodeGate(&gate);
  int32_t length = -7, width = -7, height = -7;
  JpegRefusal why = JpegRefusal::kNone;
  EXPECT_FALSE(image.MeasureJpeg(jpeg.data(), static_cast<int32_t>(jpeg.size()), length, width,
                                 height, &why));
  // This distinguishes an image that was never decoded from one whose decode was refused.
  EXPECT_TRUE(image.WasNotAdmitted());
  EXPECT_EQ(why, JpegRefusal::kNotAdmitted);
  EXPECT_EQ(length, -7);
}

// All decoding state belongs to the call: two threads measuring at once agree with one.
TEST(MeasureJpegThreads, TwoAtOnce) {
  JpegRecipe p = Recipe(48, 40);
  p.progressive = true;
  const Bytes jpegs[2] = {Encode(Recipe(48, 40)), Encode(p)};
  int good[2] = {0, 0};
  auto run = [&](int t) {
    for (int i = 0; i < 20; ++i) {
      // The two threads start on different images and alternate every call, so baseline and
      // progressive decodes overlap in time.
      const Bytes& jpeg = jpegs[(t + i) % 2];
      CxImage image;
      int32_t length = 0, width = 0, height = 0;
      if (image.MeasureJpeg(jpeg.data(), static_cast<int32_t>(jpeg.size()), length, width,
                            height) &&
          length == static_cast<int32_t>(jpeg.size()) && width == 48 && height == 40) {
        // A count only increases when acceptance, length and stored size are all correct. A single
        // wrong run leaves a thread short of 20.
        ++good[t];
      }
    }
  };
  std::thread a(run, 0);
  std::thread b(run, 1);
  a.join();
  b.join();
  EXPECT_EQ(good[0], 20);
  EXPECT_EQ(good[1], 20);
}

}  // namespace
