// JPEG measurement stops once its input is exhausted: the same verdict, length, size and debug
// text as decoding the rest of the picture from the library's filler, at a cost that follows
// the bytes read instead of the size declared. And, with no debug channel listening, it steps
// over entropy-coded data to the next marker: the same verdict, length and size as reading
// every byte of it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/afx/debug_output.h"
#include "base/afx/mapped_file.h"
#include "carve/jpeg/cx_image.h"
#include "carve/jpeg/jpeg_source.h"
#include "tests/support/jpeg_fixture.h"
#include "tests/support/test_util.h"

namespace {

struct Outcome {
  bool accepted = false;
  int32_t length = -1;
  int32_t width = -1;
  int32_t height = -1;
  std::string lastError;
  std::string debug;
  int32_t rows = 0;   // rows the decoder delivered
  int32_t steps = 0;  // absorption steps of a multi-scan image
};

Outcome Measure(const Bytes& data, bool decodeFiller, uint8_t scale = 8) {
  g_nLastMarker = 0;  // the marker trace depends on the previous decode
  DebugCapture debug;
  CxImage image;
  image.SetDecodeFiller(decodeFiller);
  image.SetJpegScale(scale);
  Outcome o;
  o.accepted = image.MeasureJpeg(data.data(), static_cast<int32_t>(data.size()), o.length, o.width,
                                 o.height);
  o.lastError = image.GetLastError();
  o.debug = debug.all();
  o.rows = image.GetRowsDecoded();
  o.steps = image.GetAbsorbSteps();
  return o;
}

::testing::AssertionResult Same(const Outcome& full, const Outcome& fast) {
  if (full.accepted == fast.accepted && full.length == fast.length && full.width == fast.width &&
      full.height == fast.height && full.lastError == fast.lastError && full.debug == fast.debug) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "full decode: " << full.accepted << " " << full.length << " " << full.width << "x"
         << full.height << " '" << full.lastError << "'\n"
         << full.debug << "\nstopped at the end: " << fast.accepted << " " << fast.length << " "
         << fast.width << "x" << fast.height << " '" << fast.lastError << "'\n"
         << fast.debug;
}

// Stopped early: fewer rows delivered or fewer absorption steps than the full decode.
bool StoppedEarly(const Outcome& full, const Outcome& fast) {
  return fast.rows < full.rows || fast.steps < full.steps;
}

JpegRecipe Tall(JpegRecipe r) {
  r.width = 24;
  r.height = 40;  // three rows of MCUs, five rows at 1/8
  return r;
}

struct DiffCase {
  const char* name;
  std::function<Bytes()> make;
  bool stopsEarly;          // some cut point of it ends in the library's filler
  bool hasScanData = true;  // its scan data is read, so there is some to step over
};

JpegRecipe With(std::function<void(JpegRecipe&)> edit) {
  JpegRecipe r = Tall(JpegRecipe{});
  edit(r);
  return r;
}

const DiffCase kCases[] = {
    {"baseline_420", [] { return Encode(Tall({})); }, true},
    {"baseline_444", [] { return Encode(With([](JpegRecipe& r) { r.subsample420 = false; })); },
     true},
    {"greyscale", [] { return Encode(With([](JpegRecipe& r) { r.color = JpegColor::kGrey; })); },
     true},
    {"cmyk", [] { return Encode(With([](JpegRecipe& r) { r.color = JpegColor::kCmyk; })); }, true},
    {"five_components_multi_scan",
     [] {
       return WithoutLastScan(
           Encode(With([](JpegRecipe& r) { r.color = JpegColor::kFiveComponents; })));
     },
     true},
    {"restart_every_mcu", [] { return Encode(With([](JpegRecipe& r) { r.restartInterval = 1; })); },
     true},
    {"restart_every_second_mcu",
     [] { return Encode(With([](JpegRecipe& r) { r.restartInterval = 2; })); }, true},
    {"arithmetic", [] { return Encode(With([](JpegRecipe& r) { r.arithmetic = true; })); }, true},
    {"arithmetic_restarts",
     [] {
       return Encode(With([](JpegRecipe& r) {
         r.arithmetic = true;
         r.restartInterval = 1;
       }));
     },
     true},
    {"progressive", [] { return Encode(With([](JpegRecipe& r) { r.progressive = true; })); }, true},
    {"progressive_restarts",
     [] {
       return Encode(With([](JpegRecipe& r) {
         r.progressive = true;
         r.restartInterval = 1;
       }));
     },
     true},
    {"greyscale_progressive",
     [] {
       return Encode(With([](JpegRecipe& r) {
         r.color = JpegColor::kGrey;
         r.progressive = true;
       }));
     },
     true},
    {"arithmetic_progressive",
     [] {
       return Encode(With([](JpegRecipe& r) {
         r.arithmetic = true;
         r.progressive = true;
       }));
     },
     true},
    {"exif_thumbnail",
     [] {
       return Encode(With([](JpegRecipe& r) {
         r.app1 = MakeExifPayload(Encode(Recipe(8, 8)));
         r.jfif = false;
       }));
     },
     true},
    {"declared_larger", [] { return WithDeclaredSize(Encode(Tall({})), 320, 240); }, true},
    {"declared_larger_progressive",
     [] {
       return WithDeclaredSize(Encode(With([](JpegRecipe& r) { r.progressive = true; })), 320, 240);
     },
     true},
    {"declared_larger_arithmetic",
     [] {
       return WithDeclaredSize(Encode(With([](JpegRecipe& r) { r.arithmetic = true; })), 160, 120);
     },
     true},
    {"hostile", [] { return HostileJpeg(2000, 1500, false); }, true},
    {"hostile_progressive", [] { return HostileJpeg(2000, 1500, true); }, true},
    // Past the library's memory limit: refused before any scan data is read.
    {"hostile_progressive_beyond_memory", [] { return HostileJpeg(65500, 65500, true); }, false,
     false},
    // Near the scan limit: cut before it the image is accepted, cut after it refused.
    {"many_scans",
     [] {
       JpegRecipe r = Recipe(8, 8);
       r.progressive = true;
       return WithLastScanRepeated(Encode(r), 600);
     },
     true},
    {"two_frame_headers", [] { return WithSecondFrameHeader(Encode(Tall({}))); }, true},
    {"tables_only", [] { return EncodeJpegTablesOnly(); }, false, false},
    {"not_a_jpeg",
     [] {
       return Concat({{0xFF, 0x00, 0x00, 0xE0}, Junk(100)});
     },
     false, false},
    {"start_marker_only",
     [] {
       return Bytes{0xFF, 0xD8, 0xFF};
     },
     false, false},
};

// Cut points: every length up to 2000 bytes, then about 2000 spread over the rest.
std::vector<size_t> Cuts(size_t size) {
  std::vector<size_t> cuts;
  const size_t stride = size <= 2000 ? 1 : size / 2000;
  for (size_t k = 0; k < size; k += stride) cuts.push_back(k);
  return cuts;
}

void PrintTo(const DiffCase& c, std::ostream* os) {
  *os << c.name;
}

class JpegFastFinishTest : public ::testing::TestWithParam<DiffCase> {};

// The whole image, with junk or a second image behind it, and cut at every point: both ways of
// ending give the same outcome, at 1/8 and (for every seventh cut) at full scale.
TEST_P(JpegFastFinishTest, SameOutcomeAsDecodingTheFiller) {
  const Bytes jpeg = GetParam().make();
  std::vector<Bytes> inputs = {jpeg, Concat({jpeg, Junk(300)}),
                               Concat({jpeg, Encode(Recipe(8, 8))})};
  for (const size_t k : Cuts(jpeg.size())) inputs.push_back(Head(jpeg, k));
  int early = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const Outcome full = Measure(inputs[i], true);
    const Outcome fast = Measure(inputs[i], false);
    ASSERT_TRUE(Same(full, fast)) << "input " << i << ", " << inputs[i].size() << " bytes";
    if (StoppedEarly(full, fast)) ++early;
    if (i % 7 == 0) {
      ASSERT_TRUE(Same(Measure(inputs[i], true, 1), Measure(inputs[i], false, 1)))
          << "full scale, input " << i << ", " << inputs[i].size() << " bytes";
    }
  }
  // The comparison covers the early end, not only decodes that never reach it.
  EXPECT_EQ(early > 0, GetParam().stopsEarly) << early;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, JpegFastFinishTest, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

// A complete single-scan image delivers every row either way; a complete multi-scan image has
// been read whole once jpeg_start_decompress returns, so its output pass is left out.
TEST(JpegFastFinishWork, CompleteImagesDecodeWhatTheyMust) {
  JpegRecipe progressive = Tall({});
  progressive.progressive = true;
  for (const bool isProgressive : {false, true}) {
    const Bytes jpeg = Encode(isProgressive ? progressive : Tall({}));
    for (const bool decodeFiller : {true, false}) {
      const Outcome o = Measure(jpeg, decodeFiller);
      ASSERT_TRUE(o.accepted);
      EXPECT_EQ(o.length, static_cast<int32_t>(jpeg.size()));
      EXPECT_EQ(o.rows, isProgressive && !decodeFiller ? 0 : 5);  // 40 rows at 1/8
    }
  }
}

struct HostileCase {
  const char* name;
  uint16_t width;
  uint16_t height;
  bool progressive;
};

void PrintTo(const HostileCase& c, std::ostream* os) {
  *os << c.name;
}

class JpegHostileTest : public ::testing::TestWithParam<HostileCase> {};

// One byte of scan data decides everything: the decode stops within the first row of blocks
// (the rows delivered and the absorption steps are counted, not timed), and the verdict is
// the one the full decode gives. Decoding the filler would deliver a row per eight declared
// rows and, for a progressive image, step through every row of blocks.
TEST_P(JpegHostileTest, CostsWhatItReads) {
  const HostileCase& c = GetParam();
  const Bytes jpeg = HostileJpeg(c.width, c.height, c.progressive);
  ASSERT_EQ(jpeg.size(), 145u);
  const Outcome fast = Measure(jpeg, false);
  EXPECT_TRUE(fast.accepted) << fast.debug;
  EXPECT_EQ(fast.length, 145);
  EXPECT_EQ(fast.width, c.width);
  EXPECT_EQ(fast.height, c.height);
  EXPECT_NE(fast.debug.find("Premature end of JPEG file\n"), std::string::npos) << fast.debug;
  EXPECT_LE(fast.rows, c.progressive ? 0 : 1);
  EXPECT_LE(fast.steps, c.progressive ? 2 : 0);
}

INSTANTIATE_TEST_SUITE_P(Candidates, JpegHostileTest,
                         ::testing::Values(HostileCase{"baseline_65500", 65500, 65500, false},
                                           HostileCase{"progressive_12000", 12000, 12000, true}),
                         [](const auto& p) { return std::string(p.param.name); });

// At a size the full decode can afford, the counts show the difference the test above relies on.
TEST(JpegHostileWork, FullDecodeCountsTheDeclaredSize) {
  const Bytes baseline = HostileJpeg(4000, 4000, false);
  const Outcome full = Measure(baseline, true);
  const Outcome fast = Measure(baseline, false);
  ASSERT_TRUE(Same(full, fast));
  EXPECT_EQ(full.rows, 500);
  EXPECT_LE(fast.rows, 1);

  const Bytes progressive = HostileJpeg(4000, 4000, true);
  const Outcome fullP = Measure(progressive, true);
  const Outcome fastP = Measure(progressive, false);
  ASSERT_TRUE(Same(fullP, fastP));
  EXPECT_EQ(fullP.rows, 500);
  EXPECT_GE(fullP.steps, 250);  // one per row of blocks: 4000 / 16
  EXPECT_EQ(fastP.rows, 0);
  EXPECT_LE(fastP.steps, 2);
}

// At full scale the image's size cap refuses these candidates, also when the decode stopped
// inside jpeg_start_decompress, before the cap is applied (the progressive one's coefficients
// still fit in the library's memory limit).
TEST(JpegHostileWork, SizeCapStillDecidesAtFullScale) {
  for (const Bytes& jpeg : {HostileJpeg(65500, 65500, false), HostileJpeg(10000, 9000, true)}) {
    const Outcome full = Measure(jpeg, true, 1);
    const Outcome fast = Measure(jpeg, false, 1);
    ASSERT_TRUE(Same(full, fast));
    EXPECT_FALSE(fast.accepted);
    EXPECT_EQ(fast.lastError, "CXIMAGE_MAX_MEMORY exceeded");
    EXPECT_EQ(fast.rows, 0);
  }
}

// Scan data that ends at a real marker: an end-of-image marker ends the image, the next
// candidate's start marker can only end in "two SOI markers"; either is decided there, without
// decoding the rest of the picture from nothing, and as the full decode decides it.
TEST(JpegHostileWork, ScanDataEndingAtARealMarkerCostsWhatItReads) {
  const Bytes hostile = HostileJpeg(4000, 4000, false);
  const Bytes hostileProgressive = HostileJpeg(4000, 4000, true);
  const Bytes ended = Concat({hostile, {0xFF, 0xD9}});
  const Bytes twice = Concat({hostile, hostile});
  const Bytes progressiveEnded = Concat({hostileProgressive, {0xFF, 0xD9}});
  const Bytes progressiveTwice = Concat({hostileProgressive, hostileProgressive});
  for (const Bytes* jpeg : {&ended, &twice, &progressiveEnded, &progressiveTwice}) {
    const Outcome fast = Measure(*jpeg, false);
    const Outcome full = Measure(*jpeg, true);
    EXPECT_EQ(fast.accepted, full.accepted);
    EXPECT_EQ(fast.length, full.length);
    EXPECT_LE(fast.rows, 1);
    EXPECT_LE(fast.steps, 2);
    EXPECT_GE(full.rows + full.steps, 250);  // the full decode pays for the declared size
  }
  EXPECT_TRUE(Measure(ended, false).accepted);
  EXPECT_EQ(Measure(ended, false).length, 147);
  EXPECT_FALSE(Measure(twice, false).accepted);
}

// Scan data that runs into any other marker: the rest of the picture is stepped over without
// producing pixels, and the marker is then read as the full decode reads it. Every outcome
// (verdict, length, error and debug text) is the full decode's.
TEST(JpegHostileWork, ScanDataEndingAtAnyOtherMarkerIsSteppedOver) {
  const Bytes hostile = HostileJpeg(4000, 4000, false);
  const Bytes dqt = {0xFF, 0xDB, 0x00, 0x43, 0x00};
  const std::vector<Bytes> behind = {
      Concat({dqt, Bytes(64, 1), {0xFF, 0xD9}}),                     // tables, then the end
      Concat({dqt, Bytes(10, 1)}),                                   // tables cut short
      {0xFF, 0xFE, 0x00, 0x05, 'a', 'b', 'c', 0xFF, 0xD9},           // a comment, then the end
      {0xFF, 0xD0, 0x12, 0x34, 0xFF, 0xD9},                          // a restart marker
      {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00},  // another scan
      {0xFF, 0xC0, 0x00, 0x11},                                      // another frame
      {0xFF, 0xE1, 0x00, 0x04, 0x00, 0x00, 0xFF, 0xD9},              // an application segment
  };
  for (size_t i = 0; i < behind.size(); ++i) {
    const Bytes jpeg = Concat({hostile, behind[i], Junk(40)});
    const Outcome fast = Measure(jpeg, false);
    const Outcome full = Measure(jpeg, true);
    EXPECT_EQ(fast.accepted, full.accepted) << i;
    EXPECT_EQ(fast.length, full.length) << i;
    EXPECT_EQ(fast.lastError, full.lastError) << i;
    EXPECT_EQ(fast.debug, full.debug) << i;
    EXPECT_LE(fast.rows, 4) << i;  // the last iMCU row, read as usual
    EXPECT_GE(full.rows, 250) << i;
  }
}

// Without a debug channel, as every scan runs.
struct Quiet {
  Outcome outcome;
  int64_t skipped = 0;  // entropy-coded bytes stepped over
};

Quiet MeasureQuiet(const Bytes& data, bool readEntropy, uint8_t scale = 8) {
  CxImage image;
  image.SetReadEntropy(readEntropy);
  image.SetJpegScale(scale);
  Quiet q;
  Outcome& o = q.outcome;
  o.accepted = image.MeasureJpeg(data.data(), static_cast<int32_t>(data.size()), o.length, o.width,
                                 o.height);
  o.lastError = image.GetLastError();
  q.skipped = image.GetEntropySkipped();
  return q;
}

// Damage inside the entropy-coded data of the first scan: markers a decoder must stop at
// (restarts in and out of order, the end, a start, tables, another scan, bogus codes), padding,
// stuffed bytes, changed and lost bytes. One to three edits per seed.
Bytes DamageScanData(Bytes jpeg, uint32_t seed) {
  const size_t sos = FindSegment(jpeg, 0xDA);
  if (sos == kNoSegment || sos + 4 > jpeg.size()) return jpeg;
  const size_t start = sos + 2 + ((size_t{jpeg[sos + 2]} << 8) | jpeg[sos + 3]);
  if (start + 2 >= jpeg.size()) return jpeg;
  std::mt19937 random(seed);
  const std::vector<Bytes> inserts = {
      {0xFF, 0xD0},
      {0xFF, 0xD3},
      {0xFF, 0xD7},
      {0xFF, 0xD9},
      {0xFF, 0xD8},
      {0xFF, 0x01},
      {0xFF, 0xFF, 0x00},
      {0xFF, 0xFF, 0xFF, 0xD1},
      {0xFF, 0xFE, 0x00, 0x04, 'h', 'i'},
      {0xFF, 0xC4, 0x00, 0x03, 0x00},
      {0xFF, 0xDB, 0x00, 0x43, 0x00},
      {0xFF, 0xDD, 0x00, 0x04, 0x00, 0x01},
      {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00},
      {0xFF, 0xE1, 0x00, 0x02},
  };
  const int edits = 1 + static_cast<int>(random() % 3);
  for (int e = 0; e < edits && start + 2 < jpeg.size(); ++e) {
    const size_t at = start + random() % (jpeg.size() - 2 - start);
    switch (random() % 4) {
      case 0:
      case 1: {
        const Bytes& insert = inserts[random() % inserts.size()];
        jpeg.insert(jpeg.begin() + static_cast<std::ptrdiff_t>(at), insert.begin(), insert.end());
        break;
      }
      case 2:
        jpeg[at] = random() % 2 == 0 ? 0xFF : static_cast<uint8_t>(random());
        break;
      default: {
        const size_t lose = std::min<size_t>(1 + random() % 16, jpeg.size() - 2 - at);
        jpeg.erase(jpeg.begin() + static_cast<std::ptrdiff_t>(at),
                   jpeg.begin() + static_cast<std::ptrdiff_t>(at + lose));
      }
    }
  }
  return jpeg;
}

// Stepping over the input where it lies in a mapped file, behind prefix bytes: the search for
// markers reads the file in blocks there.
Quiet MeasureMapped(const Bytes& input, size_t prefix) {
  static const TempDir dir;
  const std::string path = dir / "mapped.jpg";
  WriteFileBytes(path, Concat({Bytes(prefix, 0x5A), input}));
  MappedFile file;
  if (input.empty() || !MapWhole(file, path)) return MeasureQuiet(input, false);
  CxImage image;
  Quiet q;
  Outcome& o = q.outcome;
  o.accepted =
      image.MeasureJpeg(file.view().Part(prefix, input.size()), o.length, o.width, o.height);
  o.lastError = image.GetLastError();
  q.skipped = image.GetEntropySkipped();
  return q;
}

// Stepping decides as reading every byte does, over bytes in memory and over a mapped file's.
::testing::AssertionResult SameQuiet(const Bytes& input, int64_t* skipped = nullptr) {
  const Quiet read = MeasureQuiet(input, true);
  const Quiet stepped = MeasureQuiet(input, false);
  if (read.skipped != 0) return ::testing::AssertionFailure() << "reading every byte skipped some";
  if (skipped != nullptr) *skipped = stepped.skipped;
  const Quiet mapped = MeasureMapped(input, input.size() % 4099);
  if (mapped.skipped != stepped.skipped) {
    return ::testing::AssertionFailure() << "a mapped file's bytes: " << mapped.skipped
                                         << " stepped over instead of " << stepped.skipped;
  }
  const ::testing::AssertionResult same = Same(read.outcome, mapped.outcome);
  if (!same) return ::testing::AssertionFailure() << "a mapped file's bytes: " << same.message();
  return Same(read.outcome, stepped.outcome);
}

class JpegSkipEntropyTest : public ::testing::TestWithParam<DiffCase> {};

// Whole, with junk or a second image behind it, cut at every point, and with damaged scan data:
// stepping over the entropy-coded data decides every input as reading it does.
TEST_P(JpegSkipEntropyTest, SameOutcomeAsReadingEveryByte) {
  ASSERT_FALSE(DebugOutputEnabled());
  const Bytes jpeg = GetParam().make();
  std::vector<Bytes> inputs = {jpeg, Concat({jpeg, Junk(300)}),
                               Concat({jpeg, Encode(Recipe(8, 8))})};
  for (const size_t k : Cuts(jpeg.size())) inputs.push_back(Head(jpeg, k));
  for (uint32_t seed = 1; seed <= 150; ++seed) inputs.push_back(DamageScanData(jpeg, seed));
  int64_t skippedAny = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    int64_t skipped = 0;
    ASSERT_TRUE(SameQuiet(inputs[i], &skipped))
        << "input " << i << ", " << inputs[i].size() << " bytes";
    skippedAny += skipped;
    if (i % 11 == 0) {
      ASSERT_TRUE(
          Same(MeasureQuiet(inputs[i], true, 1).outcome, MeasureQuiet(inputs[i], false, 1).outcome))
          << "full scale, input " << i << ", " << inputs[i].size() << " bytes";
    }
  }
  // The comparison covers inputs whose data was stepped over.
  EXPECT_EQ(skippedAny > 0, GetParam().hasScanData) << skippedAny;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, JpegSkipEntropyTest, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Photo-sized images of each coding: nearly all of a whole image's bytes are stepped over (only
// the headers and the markers are read), and whole, cut or damaged, every outcome is the one
// reading every byte gives.
TEST(JpegSkipEntropy, PhotosAreSteppedOverWithTheSameOutcome) {
  struct Photo {
    const char* name;
    std::function<void(JpegRecipe&)> edit;
  };
  const Photo photos[] = {
      {"baseline", [](JpegRecipe&) {}},
      {"restarts", [](JpegRecipe& r) { r.restartInterval = 7; }},
      {"progressive", [](JpegRecipe& r) { r.progressive = true; }},
      {"arithmetic", [](JpegRecipe& r) { r.arithmetic = true; }},
      {"greyscale_444",
       [](JpegRecipe& r) {
         r.color = JpegColor::kGrey;
         r.subsample420 = false;
       }},
  };
  for (const Photo& photo : photos) {
    JpegRecipe r = Recipe(640, 480);
    r.sample = PhotoSample;
    photo.edit(r);
    const Bytes jpeg = Encode(r);
    int64_t skipped = 0;
    ASSERT_TRUE(SameQuiet(jpeg, &skipped)) << photo.name;
    EXPECT_TRUE(MeasureQuiet(jpeg, false).outcome.accepted) << photo.name;
    EXPECT_GT(skipped, static_cast<int64_t>(jpeg.size()) * 9 / 10) << photo.name;
    for (int k = 1; k < 12; ++k) {
      ASSERT_TRUE(SameQuiet(Head(jpeg, jpeg.size() * static_cast<size_t>(k) / 12)))
          << photo.name << " cut " << k;
    }
    for (uint32_t seed = 1; seed <= 40; ++seed) {
      ASSERT_TRUE(SameQuiet(DamageScanData(jpeg, seed))) << photo.name << " seed " << seed;
    }
  }
}

// Runs of 0xFF padding before markers in the scan data, of every length around the blocks a
// mapped file is searched in (and longer than the largest), whole and cut inside the run.
TEST(JpegSkipEntropy, PaddingRunsAcrossTheBlocksOfAMappedFile) {
  JpegRecipe r = Recipe(640, 480);
  r.sample = PhotoSample;
  r.restartInterval = 40;
  const Bytes jpeg = Encode(r);
  const size_t sos = FindSegment(jpeg, 0xDA);
  ASSERT_NE(sos, kNoSegment);
  const size_t data = sos + 2 + ((size_t{jpeg[sos + 2]} << 8) | jpeg[sos + 3]);
  // The first restart marker of the scan, whose 0xFF the padding goes in front of.
  size_t restart = data;
  while (restart + 1 < jpeg.size() &&
         !(jpeg[restart] == 0xFF && jpeg[restart + 1] >= 0xD0 && jpeg[restart + 1] <= 0xD7)) {
    ++restart;
  }
  ASSERT_LT(restart + 1, jpeg.size());
  for (const size_t run : {size_t{1}, size_t{16383} - (restart - data), size_t{16384},
                           size_t{40000}, size_t{70000}, size_t{1} << 20, (size_t{1} << 20) + 9}) {
    for (const size_t at : {restart, data + 1}) {
      Bytes padded = jpeg;
      padded.insert(padded.begin() + static_cast<std::ptrdiff_t>(at), run, 0xFF);
      int64_t skipped = 0;
      ASSERT_TRUE(SameQuiet(padded, &skipped)) << run << " at " << at;
      EXPECT_GT(skipped, 0);
      ASSERT_TRUE(SameQuiet(Head(padded, at + run / 2))) << run << " at " << at << ", cut";
    }
  }
}

// Photo-like JPEGs of many encodings (baseline, progressive, arithmetic, restart intervals,
// grey, CMYK, 4:4:4; sizes with partial MCUs), whole and cut in half.
TEST(JpegSkipEntropy, SameOutcomeOverManyEncodings) {
  struct Encoding {
    const char* name;
    void (*set)(JpegRecipe&);
  };
  const Encoding encodings[] = {
      {"baseline", [](JpegRecipe&) {}},
      {"baseline 4:4:4", [](JpegRecipe& r) { r.subsample420 = false; }},
      {"progressive", [](JpegRecipe& r) { r.progressive = true; }},
      {"arithmetic", [](JpegRecipe& r) { r.arithmetic = true; }},
      {"arithmetic progressive",
       [](JpegRecipe& r) {
         r.arithmetic = true;
         r.progressive = true;
       }},
      {"restart every MCU", [](JpegRecipe& r) { r.restartInterval = 1; }},
      {"restart every 3 MCUs, progressive",
       [](JpegRecipe& r) {
         r.restartInterval = 3;
         r.progressive = true;
       }},
      {"grey", [](JpegRecipe& r) { r.color = JpegColor::kGrey; }},
      {"grey progressive",
       [](JpegRecipe& r) {
         r.color = JpegColor::kGrey;
         r.progressive = true;
       }},
      {"cmyk", [](JpegRecipe& r) { r.color = JpegColor::kCmyk; }},
      {"cmyk progressive arithmetic",
       [](JpegRecipe& r) {
         r.color = JpegColor::kCmyk;
         r.progressive = true;
         r.arithmetic = true;
       }},
  };
  for (const Encoding& e : encodings) {
    for (const auto& [width, height] : {std::pair{64, 48}, std::pair{45, 37}}) {
      JpegRecipe r = Recipe(width, height);
      r.sample = PhotoSample;
      e.set(r);
      const Bytes jpeg = Encode(r);
      EXPECT_TRUE(SameQuiet(jpeg)) << e.name << " " << width << "x" << height;
      EXPECT_TRUE(SameQuiet(Head(jpeg, jpeg.size() / 2)))
          << e.name << " " << width << "x" << height;
    }
  }
}

// A debug channel shows what reading every byte shows, so it gets that decode.
TEST(JpegSkipEntropy, ADebugChannelSeesEveryByteRead) {
  JpegRecipe r = Recipe(64, 64);
  r.sample = PhotoSample;
  const Bytes jpeg = Encode(r);
  EXPECT_GT(MeasureQuiet(jpeg, false).skipped, 0);
  DebugCapture debug;
  CxImage image;
  int32_t length = 0;
  int32_t width = 0;
  int32_t height = 0;
  ASSERT_TRUE(
      image.MeasureJpeg(jpeg.data(), static_cast<int32_t>(jpeg.size()), length, width, height));
  EXPECT_EQ(image.GetEntropySkipped(), 0);
  EXPECT_EQ(length, static_cast<int32_t>(jpeg.size()));
}

// The fuzz seeds for these candidates are the generator's bytes. PICSIFTER_WRITE_SEEDS=1
// writes them first (after a change to the generator).
TEST(JpegSeeds, HostileSeedsAreCommitted) {
  struct Seed {
    const char* corpus;
    const char* name;
    Bytes bytes;
  };
  const Bytes hostile = HostileJpeg(65500, 65500, false);
  const Bytes hostileProgressive = HostileJpeg(12000, 12000, true);
  const std::vector<Seed> seeds = {
      {"fuzz_measure_jpeg", "hostile_65500x65500_cut.jpg", hostile},
      {"fuzz_measure_jpeg", "hostile_progressive_12000x12000_cut.jpg", hostileProgressive},
      {"fuzz_jpeg_fast_finish", "hostile_65500x65500_cut.jpg", hostile},
      {"fuzz_jpeg_fast_finish", "hostile_progressive_12000x12000_cut.jpg", hostileProgressive},
      // Small enough for the differential target to decode the filler too.
      {"fuzz_jpeg_fast_finish", "hostile_2000x1500_cut.jpg", HostileJpeg(2000, 1500, false)},
      {"fuzz_jpeg_fast_finish", "hostile_progressive_2000x1500_cut.jpg",
       HostileJpeg(2000, 1500, true)},
  };
  const char* write = std::getenv("PICSIFTER_WRITE_SEEDS");
  for (const Seed& s : seeds) {
    const std::string path =
        std::string(PICSIFTER_SOURCE_DIR) + "/fuzz/corpus/" + s.corpus + "/" + s.name;
    if (write != nullptr && std::string(write) == "1") WriteFileBytes(path, s.bytes);
    ASSERT_TRUE(FileExists(path)) << path;
    EXPECT_EQ(ReadFileBytes(path), s.bytes) << path;
  }
}

}  // namespace
