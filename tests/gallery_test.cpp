// The gallery's parts: the report read back, thumbnails of every kind and of hostile headers,
// and the page's data, which no text from the input can end early.
#include "commands/gallery/gallery.h"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <nlohmann/json.hpp>

#include "carve/png/fast_verify_png.h"
#include "carve/worker_pool.h"
#include "commands/gallery/report_reader.h"
#include "commands/gallery/thumbnail.h"
#include "commands/image_report.h"
#include "commands/report_names.h"
#include "tests/support/bmp_fixture.h"
#include "tests/support/gif_fixtures.h"
#include "tests/support/heif_fixture.h"
#include "tests/support/icon_fixture.h"
#include "tests/support/jpeg_fixture.h"
#include "tests/support/png_fixture.h"
#include "tests/support/test_util.h"
#include "tests/support/tiff_fixture.h"
#include "tests/support/webp_fixture.h"

namespace {

bool ReadText(const std::string& text, ReportContents& out, std::string* error) {
  ReportReader reader;
  // In pieces of a few bytes: the reader must not depend on where the input is cut.
  for (size_t at = 0; at < text.size(); at += 7) {
    const size_t n = std::min<size_t>(7, text.size() - at);
    if (!reader.Feed(text.data() + at, n, at + n == text.size())) {
      *error = reader.error();
      return false;
    }
  }
  out = std::move(reader.contents());
  return true;
}

TEST(ReportReader, ReadsBackWhatTheReportWriterWrote) {
  TempDir dir;
  OutputFolder folder;
  ASSERT_TRUE(folder.Open(CString(dir.path()), nullptr));
  DfxmlReport report;
  const std::string hostile = "/ev/<script>\"&'\xff.bin";
  ASSERT_EQ(report.Begin(folder, "picsifter scan x", {hostile}, kDigestMd5 | kDigestSha256,
                         RuleSet::kComplete),
            0);
  ImageRecord a;
  a.source = CString(hostile);
  a.offset = 5000000000ULL;
  a.length = 1234;
  a.kind = IMAGE_PNG;
  a.width = 640;
  a.height = 480;
  a.md5 = std::string(32, 'a');
  a.sha256 = std::string(64, 'b');
  a.name = CString("image_007.png");
  report.Add(a);
  // A source's record between two images is no image.
  EvidenceFault fault;
  fault.what = "media bytes failed their checksum";
  fault.ranges.push_back({4096, 512});
  report.AddFault(CString(hostile), fault);
  SourceRecord walked;
  walked.path = CString(hostile);
  walked.walkedKnown = true;
  walked.size = 9000000000ULL;
  walked.walked = 8000000000ULL;
  walked.md5 = std::string(32, 'c');
  walked.sha256 = std::string(64, 'd');
  walked.faults.push_back(fault);
  report.AddSource(walked);
  ImageRecord b = a;
  b.kind = IMAGE_GIF;
  b.width = b.height = 0;
  b.name = CString("");
  b.duplicateOf = CString("image_007.png");
  report.Add(b);
  ASSERT_EQ(report.Finish("x at offset 9"), 0);

  ReportContents got;
  std::string error;
  ASSERT_TRUE(ReadReport(dir / report.name(), got, &error)) << error;
  ASSERT_EQ(got.images.size(), 2u);
  EXPECT_EQ(got.commandLine, "picsifter scan x");
  EXPECT_EQ(got.stoppedAt, "x at offset 9");
  ASSERT_EQ(got.sources.size(), 1u);
  EXPECT_EQ(got.sources[0], "/ev/<script>\"&'%FF.bin");
  const ReportImage& x = got.images[0];
  EXPECT_EQ(x.name, "image_007.png");
  EXPECT_EQ(x.source, "/ev/<script>\"&'%FF.bin");
  EXPECT_EQ(x.offset, 5000000000ULL);
  EXPECT_EQ(x.size, 1234u);
  EXPECT_EQ(x.kind, IMAGE_PNG);
  EXPECT_EQ(x.type, "png");
  EXPECT_EQ(x.width, 640);
  EXPECT_EQ(x.height, 480);
  EXPECT_EQ(x.sha256, std::string(64, 'b'));  // the SHA-256, not the MD5 beside it
  const ReportImage& y = got.images[1];
  EXPECT_EQ(y.name, "");
  EXPECT_EQ(y.duplicateOf, "image_007.png");
  EXPECT_EQ(y.kind, IMAGE_GIF);
  EXPECT_EQ(y.width, 0);
  EXPECT_EQ(x.md5, std::string(32, 'a'));
  EXPECT_EQ(x.length, 1234u);
  // The sources' records: the one with a fault only, the one walked with its run's digests.
  ASSERT_EQ(got.sourceRecords.size(), 2u);
  EXPECT_FALSE(got.sourceRecords[0].hasRun);
  const ReportSource& s = got.sourceRecords[1];
  EXPECT_EQ(s.path, "/ev/<script>\"&'%FF.bin");
  EXPECT_TRUE(s.hasRun);
  EXPECT_EQ(s.size, 9000000000ULL);
  EXPECT_EQ(s.walked, 8000000000ULL);
  EXPECT_EQ(s.md5, std::string(32, 'c'));
  EXPECT_EQ(s.sha256, std::string(64, 'd'));
  EXPECT_EQ(s.sha1, "");
}

TEST(ReportReader, PassesOverElementsItDoesNotKnow) {
  // Our names in a namespace of their own: the same local names outside it are not ours.
  const std::string text = std::string("<?xml version=\"1.0\"?><dfxml xmlns=\"") + kDfxmlNamespace +
                           "\" xmlns:p=\"" + kPicsifterNamespace +
                           "\" xmlns:o=\"urn:other\"><p:rules><p:rule>x</p:rule></p:rules>"
                           "<fileobject><filename>image_000.jpg</filename><p:fault><filename>no"
                           "</filename></p:fault><filesize>10</filesize><o:kind>gif</o:kind>"
                           "<byte_runs><byte_run img_offset=\"3\" p:source=\"s\" source=\"o\" "
                           "extra=\"1\"/><byte_run img_offset=\"99\" p:source=\"t\"/></byte_runs>"
                           "<p:kind>pcx</p:kind><p:width>x</p:width></fileobject>"
                           "<fileobject><filename>no kind: no image</filename></fileobject>"
                           "<p:evidence_fault>y</p:evidence_fault></dfxml>";
  ReportContents got;
  std::string error;
  ASSERT_TRUE(ReadText(text, got, &error)) << error;
  ASSERT_EQ(got.images.size(), 1u);
  EXPECT_EQ(got.images[0].name, "image_000.jpg");  // not the fault's filename
  EXPECT_EQ(got.images[0].type, "pcx");
  EXPECT_EQ(got.images[0].kind, IMAGE_NONE);
  EXPECT_EQ(got.images[0].offset, 3u);  // the first run
  EXPECT_EQ(got.images[0].source, "s");
}

TEST(ReportReader, RefusesWhatNoReportHolds) {
  struct Case {
    const char* name;
    std::string text;
    const char* why;
  };
  const std::string longText(kReportMaxText + 1, 'a');
  const Case cases[] = {
      {"NotXml", "hello", "syntax"},
      {"Unclosed", "<dfxml><fileobject>", "no element found"},
      {"OtherRoot", "<html></html>", "not a DFXML report"},
      {"EntityExpansion",
       "<!DOCTYPE dfxml [<!ENTITY a \"aaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]><dfxml>&b;</dfxml>",
       "document type"},
      {"OtherNamespace", "<dfxml xmlns=\"urn:other\"></dfxml>", "not a DFXML report"},
      {"NoNumber", "<dfxml><fileobject><filesize>12x</filesize></fileobject></dfxml>", "filesize"},
      {"BadOffset",
       "<dfxml><fileobject><byte_runs><byte_run img_offset=\"-1\"/></byte_runs></fileobject>"
       "</dfxml>",
       "offset"},
      {"LongText", "<dfxml><fileobject><filename>" + longText + "</filename></fileobject></dfxml>",
       "longer than"},
  };
  for (const Case& c : cases) {
    ReportContents got;
    std::string error;
    EXPECT_FALSE(ReadText(c.text, got, &error)) << c.name;
    EXPECT_NE(error.find(c.why), std::string::npos) << c.name << ": " << error;
  }
}

// The thumbnail's own pixels, decoded again: RGB, row after row.
std::vector<uint8_t> DecodeThumbnail(const Thumbnail& t, int& width, int& height) {
  std::vector<uint8_t> rgb;
  if (t.png) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    EXPECT_TRUE(png_image_begin_read_from_memory(&image, t.bytes.data(), t.bytes.size()));
    image.format = PNG_FORMAT_RGB;
    rgb.resize(PNG_IMAGE_SIZE(image));
    EXPECT_TRUE(png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr));
    width = static_cast<int>(image.width);
    height = static_cast<int>(image.height);
    return rgb;
  }
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, t.bytes.data(), t.bytes.size());
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  width = static_cast<int>(cinfo.output_width);
  height = static_cast<int>(cinfo.output_height);
  rgb.resize(static_cast<size_t>(width) * height * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = &rgb[size_t{cinfo.output_scanline} * width * 3];
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return rgb;
}

// The thumbnail's bytes decode to the sides it states, and those are the ones expected.
void ExpectEncodedSides(const Thumbnail& t, int width, int height, const char* name) {
  int decodedWidth = 0, decodedHeight = 0;
  DecodeThumbnail(t, decodedWidth, decodedHeight);
  EXPECT_EQ(decodedWidth, width) << name;
  EXPECT_EQ(decodedHeight, height) << name;
  EXPECT_EQ(t.width, decodedWidth) << name;
  EXPECT_EQ(t.height, decodedHeight) << name;
}

// A 24-bit bitmap of one colour (BGR in the file).
Bytes SolidBmp(int32_t width, int32_t height, uint8_t r, uint8_t g, uint8_t b) {
  Bytes bmp = MakeBmp(width, height, 24);
  const uint32_t at = bmp[10] | bmp[11] << 8;
  for (size_t i = at; i + 2 < bmp.size(); i += 3) bmp[i] = b, bmp[i + 1] = g, bmp[i + 2] = r;
  return bmp;
}

// Files Debian's HEIF encoders wrote, kept as fuzzing seeds.
const std::string kHeifCorpus =
    std::string(PICSIFTER_SOURCE_DIR) + "/fuzz/corpus/fuzz_measure_heif/";

TEST(Thumbnail, EveryKindAtMost256ASideInItsProportions) {
  PngShape alpha;
  alpha.width = 300;
  alpha.height = 150;
  alpha.colorType = PNG_COLOR_TYPE_RGBA;
  PngShape interlaced;
  interlaced.width = 400;
  interlaced.height = 300;
  interlaced.interlaced = true;
  PngShape grey;
  grey.width = 1000;
  grey.height = 10;
  grey.colorType = PNG_COLOR_TYPE_GRAY;
  struct Case {
    const char* name;
    Bytes bytes;
    ImageKind kind;
    int sourceWidth, sourceHeight, width, height;
    bool png;
    bool asIs = false;  // the image serves as its own thumbnail
  };
  const Case cases[] = {
      {"JpegReduced", Encode(Recipe(1024, 768)), IMAGE_JPEG, 1024, 768, 256, 192, false},
      {"JpegSmallAsIs", Encode(Recipe(100, 50)), IMAGE_JPEG, 100, 50, 100, 50, false, true},
      {"JpegAThumbnailsSideAsIs", Encode(Recipe(256, 256)), IMAGE_JPEG, 256, 256, 256, 256, false,
       true},
      {"JpegOnePixelMore", Encode(Recipe(257, 40)), IMAGE_JPEG, 257, 40, 256, 40, false},
      {"PngSmallAsIs", MakePng(), IMAGE_PNG, 4, 3, 4, 3, false, true},  // MakePng(): 4 x 3
      // Small sides, but more bytes than a card should load: reduced like a large one.
      {"PngSmallButHeavy", MakePngOfSize(kThumbnailAsIsMaxBytes + 1), IMAGE_PNG, 4, 3, 4, 3, false},
      {"JpegOddScale", Encode(Recipe(700, 300)), IMAGE_JPEG, 700, 300, 256, 110, false},
      // An eighth of the photo is 200 a side: cheaper than a quarter reduced again.
      {"JpegAtAnEighth", Encode(Recipe(1600, 1200)), IMAGE_JPEG, 1600, 1200, 200, 150, false},
      {"JpegAtAQuarter", Encode(Recipe(1400, 500)), IMAGE_JPEG, 1400, 500, 256, 91, false},
      {"PngWithAlpha", MakePng(alpha), IMAGE_PNG, 300, 150, 256, 128, true},
      {"PngInterlaced", MakePng(interlaced), IMAGE_PNG, 400, 300, 256, 192, false},
      {"PngGreyWide", MakePng(grey), IMAGE_PNG, 1000, 10, 256, 3, false},
      {"Gif", EncodeGif(512, 100), IMAGE_GIF, 512, 100, 256, 50, false},
      {"GifInterlacedTransparent", EncodeGif(30, 20, true, true), IMAGE_GIF, 30, 20, 30, 20, true},
      {"GifWithoutColours", MakeGif(), IMAGE_GIF, 0, 0, 0, 0, false},
      {"Bmp24", MakeBmp(600, 400, 24), IMAGE_BMP, 600, 400, 256, 171, false},
      {"Bmp8", MakeBmp(30, 20, 8), IMAGE_BMP, 30, 20, 30, 20, false},
      {"Bmp4", MakeBmp(31, 7, 4), IMAGE_BMP, 31, 7, 31, 7, false},
      {"Bmp32", MakeBmp(9, 9, 32), IMAGE_BMP, 9, 9, 9, 9, false},
      {"Bmp16", MakeBmp(9, 9, 16), IMAGE_BMP, 9, 9, 9, 9, false},
      // Every bitmap the carve reads: OS/2 headers, run-length data, masks with alpha, 64 bits,
      // rows top-down, JPEG and PNG pixel data.
      {"BmpOs2Core", MakeBmpOf({.headerSize = 12, .bits = 8, .width = 320, .height = 200}),
       IMAGE_BMP, 320, 200, 256, 160, false},
      {"BmpOs2Short", MakeBmpOf({.headerSize = 16, .bits = 4, .width = 30, .height = 3}), IMAGE_BMP,
       30, 3, 30, 3, false},
      {"BmpRle8", MakeBmpOf({.bits = 8, .compression = kBiRle8, .width = 300, .height = 20}),
       IMAGE_BMP, 300, 20, 256, 17, false},
      {"BmpRle4", MakeBmpOf({.bits = 4, .compression = kBiRle4, .width = 19, .height = 5}),
       IMAGE_BMP, 19, 5, 19, 5, false},
      {"BmpV5AlphaMask",
       MakeBmpOf(
           {.headerSize = 124, .bits = 32, .compression = kBiBitFields, .width = 12, .height = 6}),
       IMAGE_BMP, 12, 6, 12, 6, true},
      {"Bmp64", MakeBmpOf({.headerSize = 40, .bits = 64, .width = 5, .height = 5}), IMAGE_BMP, 5, 5,
       5, 5, true},
      {"BmpTopDown", MakeBmpOf({.headerSize = 40, .bits = 24, .height = -5}), IMAGE_BMP, 7, 5, 7, 5,
       false},
      {"BmpJpegPixels", MakeBmpOf({.bits = 0, .compression = kBiJpeg, .width = 24, .height = 16}),
       IMAGE_BMP, 24, 16, 24, 16, false},
      {"BmpPngPixels", MakeBmpOf({.bits = 0, .compression = kBiPng, .width = 9, .height = 4}),
       IMAGE_BMP, 9, 4, 9, 4, false},
      {"WebpLossy", MakeWebp(WebpVariant::kLossy, 600, 300).bytes, IMAGE_WEBP, 600, 300, 256, 128,
       false},
      {"WebpAlpha", MakeWebp(WebpVariant::kLossyAlpha, 40, 30).bytes, IMAGE_WEBP, 40, 30, 40, 30,
       true},
      // Its last chunk without the pad byte the demuxer wants: the still decoder reads it (its
      // alpha too).
      {"WebpUnpaddedLast", MakeWebp(WebpVariant::kUnpaddedLast, 30, 20).bytes, IMAGE_WEBP, 30, 20,
       30, 20, true},
      {"WebpAnimated", MakeWebp(WebpVariant::kAnimated, 30, 20).bytes, IMAGE_WEBP, 30, 20, 30, 20,
       false},
      // An icon's largest image: a bitmap's colour rows, a PNG as it is.
      {"IconBitmap",
       MakeIconFile({{.width = 16, .height = 16, .bits = 8}, {.width = 48, .height = 48}}),
       IMAGE_ICO, 48, 48, 48, 48, false},
      {"CursorPng", MakeIconFile({{.width = 300, .height = 100, .png = true}}, true), IMAGE_CUR,
       300, 100, 256, 85, true},
      // A small PNG inside an icon is no file a card could show: encoded like any other.
      {"IconSmallPng", MakeIconFile({{.width = 32, .height = 32, .png = true}}), IMAGE_ICO, 32, 32,
       32, 32, true},
      {"Tiff", MakeTiff({.bigEndian = true}).bytes, IMAGE_TIFF, 8, 8, 8, 8, false},
      {"DngPreview", MakeTiff({.dng = true}).bytes, IMAGE_DNG, 8, 8, 8, 8, false},
      {"Heic", ReadFileBytes(kHeifCorpus + "plain.heic"), IMAGE_HEIC, 64, 48, 64, 48, false},
      {"HeicThumbnailItem", ReadFileBytes(kHeifCorpus + "thumbnail.heic"), IMAGE_HEIC, 16, 12, 16,
       12, false},
      {"Avif", ReadFileBytes(kHeifCorpus + "alpha.avif"), IMAGE_AVIF, 64, 48, 64, 48, true},
  };
  for (const Case& c : cases) {
    const Thumbnail t = MakeThumbnail(c.bytes.data(), c.bytes.size(), c.kind);
    if (c.width == 0) {
      EXPECT_FALSE(t.made) << c.name;
      continue;
    }
    ASSERT_TRUE(t.made) << c.name << ": " << t.reason;
    EXPECT_EQ(t.sourceWidth, c.sourceWidth) << c.name;
    EXPECT_EQ(t.sourceHeight, c.sourceHeight) << c.name;
    EXPECT_EQ(t.asIs, c.asIs) << c.name;
    if (c.asIs) {
      EXPECT_TRUE(t.bytes.empty()) << c.name;
      EXPECT_EQ(t.width, c.width) << c.name;
      EXPECT_EQ(t.height, c.height) << c.name;
      continue;
    }
    EXPECT_EQ(t.png, c.png) << c.name;
    ExpectEncodedSides(t, c.width, c.height, c.name);
  }
}

TEST(Thumbnail, KeepsTheColoursAndWhichWayIsUp) {
  // Bottom-up bitmap: the top half red (stored last), the bottom half blue.
  Bytes bmp = SolidBmp(64, 64, 0, 0, 255);
  const uint32_t at = bmp[10] | bmp[11] << 8;
  for (size_t i = at + 64 * 3 * 32; i + 2 < bmp.size(); i += 3) {
    bmp[i] = 0, bmp[i + 1] = 0, bmp[i + 2] = 255;
  }
  const Thumbnail t = MakeThumbnail(bmp.data(), bmp.size(), IMAGE_BMP);
  ASSERT_TRUE(t.made) << t.reason;
  int width = 0, height = 0;
  const std::vector<uint8_t> rgb = DecodeThumbnail(t, width, height);
  ASSERT_EQ(width, 64);
  const uint8_t* top = &rgb[(2 * 64 + 32) * 3];
  const uint8_t* bottom = &rgb[(61 * 64 + 32) * 3];
  EXPECT_GT(top[0], 200);
  EXPECT_LT(top[2], 50);
  EXPECT_LT(bottom[0], 50);
  EXPECT_GT(bottom[2], 200);
}

// A large progressive photo is thumbnailed from its first scans (each block's DC coefficient is
// a pixel at an eighth): the same picture as its baseline twin, and made even when the later
// scans are cut off; a cut baseline photo gets a placeholder.
TEST(Thumbnail, ALargeProgressivePhotoNeedsOnlyItsFirstScans) {
  JpegRecipe recipe = Recipe(2048, 1024);
  recipe.sample = [](int, int y, int c) -> uint8_t {
    const bool top = y < 512;
    return static_cast<uint8_t>(c == 0 ? (top ? 230 : 20) : c == 2 ? (top ? 20 : 230) : 40);
  };
  const Bytes baseline = Encode(recipe);
  recipe.progressive = true;
  const JpegFixture progressive = EncodeJpeg(recipe);
  ASSERT_GT(progressive.scans, 2);
  const Thumbnail fromBaseline = MakeThumbnail(baseline.data(), baseline.size(), IMAGE_JPEG);
  const Thumbnail fromScans =
      MakeThumbnail(progressive.bytes.data(), progressive.bytes.size(), IMAGE_JPEG);
  ASSERT_TRUE(fromBaseline.made) << fromBaseline.reason;
  ASSERT_TRUE(fromScans.made) << fromScans.reason;
  int w1 = 0, h1 = 0, w2 = 0, h2 = 0;
  const std::vector<uint8_t> a = DecodeThumbnail(fromBaseline, w1, h1);
  const std::vector<uint8_t> b = DecodeThumbnail(fromScans, w2, h2);
  ASSERT_EQ(w1, 256);
  ASSERT_EQ(h1, 128);
  ASSERT_EQ(w2, w1);
  ASSERT_EQ(h2, h1);
  int worst = 0;
  for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
  EXPECT_LT(worst, 48);
  EXPECT_GT(b[(10 * 256 + 100) * 3], 180);       // top: red
  EXPECT_GT(b[(120 * 256 + 100) * 3 + 2], 180);  // bottom: blue
  // The first scans whole, the rest cut off.
  const Bytes cut = Head(progressive.bytes, progressive.bytes.size() * 9 / 10);
  EXPECT_TRUE(MakeThumbnail(cut.data(), cut.size(), IMAGE_JPEG).made);
  const Bytes cutBaseline = Head(baseline, baseline.size() * 9 / 10);
  EXPECT_FALSE(MakeThumbnail(cutBaseline.data(), cutBaseline.size(), IMAGE_JPEG).made);
}

// The same PNG with an ancillary chunk whose checksum is wrong behind its header: libpng passes
// over it (with a warning), the carve's walk of the chunks is not sure of it and leaves the
// whole PNG to libpng.
Bytes WithDamagedAncillaryChunk(const Bytes& png) {
  Bytes chunk = PngChunk("prVt", Bytes{1, 2, 3});
  chunk.back() ^= 1;
  return InsertChunk(png, kBehindIhdr, chunk);
}

// PNGs the walk is sure of are decoded without libpng (unfiltered here, every filter): the
// thumbnail is the one libpng's decode gives, byte for byte, for every layout that path takes
// and for image data that does not end right, which it leaves to libpng.
TEST(Thumbnail, PngsDecodedWithoutLibpngGiveLibpngsThumbnail) {
  auto parts = [](uint32_t width, uint32_t height, uint8_t colorType) {
    PngParts p;
    p.width = width;
    p.height = height;
    p.colorType = colorType;
    p.everyFilter = true;
    return p;
  };
  struct Case {
    const char* name;
    PngParts parts;
    bool made;  // as libpng has it
  };
  PngParts split = parts(300, 300, 2);
  split.idatSplit = 999;
  split.emptyIdatAround = true;
  PngParts smallWindow = parts(300, 20, 6);
  smallWindow.windowBits = 9;
  PngParts rowShort = parts(300, 30, 2);
  rowShort.rawDelta = -1;
  PngParts rowLong = parts(300, 30, 2);
  rowLong.rawDelta = 900;
  PngParts adler = parts(300, 30, 2);
  adler.adlerWrong = true;
  PngParts tail = parts(300, 30, 2);
  tail.streamTail = {0, 0, 0};
  const Case cases[] = {
      {"Grey", parts(300, 40, 0), true},
      {"GreyAlpha", parts(41, 300, 4), true},
      {"RgbInManyChunks", split, true},
      {"RgbaSmallWindow", smallWindow, true},
      {"RgbaOnePixelOverAThumbnail", parts(257, 20, 6), true},
      {"DataEndsEarly", rowShort, false},
      {"DataGoesOn", rowLong, true},
      {"AdlerWrong", adler, false},
      {"BytesBehindTheStream", tail, true},
  };
  for (const Case& c : cases) {
    const Bytes png = BuildPng(c.parts);
    const Bytes libpngs = WithDamagedAncillaryChunk(png);
    ASSERT_TRUE(WalkPngChunks(png.data(), png.size()).has_value()) << c.name;
    ASSERT_FALSE(WalkPngChunks(libpngs.data(), libpngs.size()).has_value()) << c.name;
    const Thumbnail ours = MakeThumbnail(png.data(), png.size(), IMAGE_PNG);
    const Thumbnail theirs = MakeThumbnail(libpngs.data(), libpngs.size(), IMAGE_PNG);
    EXPECT_EQ(theirs.made, c.made) << c.name << ": " << theirs.reason;
    EXPECT_EQ(ours.made, theirs.made) << c.name << ": " << ours.reason;
    EXPECT_EQ(ours.png, theirs.png) << c.name;
    EXPECT_EQ(ours.width, theirs.width) << c.name;
    EXPECT_EQ(ours.height, theirs.height) << c.name;
    EXPECT_TRUE(ours.bytes == theirs.bytes) << c.name;
  }
}

// The thumbnail of an RGBA PNG (so itself a PNG, lossless) holds, pixel for pixel, the rounded
// average of the source pixels each covers, the source as libpng decodes it: every filter
// undone, every reduction's runs of columns and rows, uneven ones too.
TEST(Thumbnail, ReducedPixelsAreTheRoundedAverageOfTheSource) {
  const std::pair<uint32_t, uint32_t> sides[] = {{512, 300}, {300, 7}, {7, 1000}, {257, 3}};
  for (const auto& [width, height] : sides) {
    PngParts p;
    p.width = width;
    p.height = height;
    p.colorType = PNG_COLOR_TYPE_RGB_ALPHA;
    p.everyFilter = true;
    const Bytes png = BuildPng(p);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size()));
    image.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> source(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, source.data(), 0, nullptr));

    const Thumbnail t = MakeThumbnail(png.data(), png.size(), IMAGE_PNG);
    ASSERT_TRUE(t.made) << width << " x " << height << ": " << t.reason;
    ASSERT_TRUE(t.png) << width << " x " << height;
    png_image thumb{};
    thumb.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&thumb, t.bytes.data(), t.bytes.size()));
    thumb.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> got(PNG_IMAGE_SIZE(thumb));
    ASSERT_TRUE(png_image_finish_read(&thumb, nullptr, got.data(), 0, nullptr));
    const uint32_t w = thumb.width, h = thumb.height;
    ASSERT_EQ(std::max(w, h), 256u);

    // Source pixel (x, y) falls in thumbnail pixel (x * w / width, y * h / height).
    std::vector<uint64_t> sum(size_t{w} * h * 4, 0), count(size_t{w} * h, 0);
    for (uint32_t y = 0; y < height; ++y) {
      for (uint32_t x = 0; x < width; ++x) {
        const size_t at = size_t{y * h / height} * w + x * w / width;
        for (int c = 0; c < 4; ++c) sum[4 * at + c] += source[(size_t{y} * width + x) * 4 + c];
        ++count[at];
      }
    }
    int wrong = 0;
    for (size_t i = 0; i < count.size(); ++i) {
      for (int c = 0; c < 4; ++c) {
        const uint64_t want = (2 * sum[4 * i + c] + count[i]) / (2 * count[i]);  // half up
        wrong += got[4 * i + c] != want;
      }
    }
    EXPECT_EQ(wrong, 0) << width << " x " << height;
  }
}

// A small PNG the walk is sure of serves as it is once its image data is checked, without a
// decode; one whose image data does not end right gets libpng's verdict.
TEST(Thumbnail, SmallPngsServeAsTheyAreOnlyWhenTheirDataIsWhole) {
  struct Case {
    const char* name;
    int rawDelta;
    bool adlerWrong;
    bool asIs;
  };
  const Case cases[] = {
      {"Whole", 0, false, true},
      {"DataEndsEarly", -1, false, false},
      {"AdlerWrong", 0, true, false},
  };
  for (const Case& c : cases) {
    PngParts p;
    p.width = 40;
    p.height = 30;
    p.everyFilter = true;
    p.rawDelta = c.rawDelta;
    p.adlerWrong = c.adlerWrong;
    const Bytes png = BuildPng(p);
    const Thumbnail t = MakeThumbnail(png.data(), png.size(), IMAGE_PNG);
    EXPECT_EQ(t.made && t.asIs, c.asIs) << c.name << ": " << t.reason;
    const Bytes libpngs = WithDamagedAncillaryChunk(png);
    const Thumbnail theirs = MakeThumbnail(libpngs.data(), libpngs.size(), IMAGE_PNG);
    EXPECT_EQ(theirs.made && theirs.asIs, c.asIs) << c.name << ": " << theirs.reason;
  }
}

// A photo carrying an Exif thumbnail big enough for a card (160 x 120, as cameras write) and in
// its proportions gets that thumbnail, byte for byte, without its own decode; one too small, of
// other proportions, broken, lying partly outside its segment or in a photo that does not end
// gets the photo decoded instead.
TEST(Thumbnail, AnExifThumbnailServesWhereItFitsTheCard) {
  const Bytes exif = Encode(Recipe(160, 120));
  const Bytes upright = Encode(Recipe(120, 160));
  auto photo = [](int width, int height, Bytes app1) {
    JpegRecipe recipe = Recipe(width, height);
    recipe.jfif = false;
    recipe.app1 = std::move(app1);
    return Encode(recipe);
  };
  Bytes pastItsSegment = MakeExifPayload(exif);
  PutLe32(pastItsSegment, 6 + 16 + 12 + 8, static_cast<uint32_t>(exif.size() + 1));
  const Bytes fits = photo(1600, 1200, MakeExifPayload(exif));
  struct Case {
    const char* name;
    Bytes bytes;
    const Bytes* served;  // the Exif thumbnail that serves; null: the photo is decoded
    int width, height;    // the thumbnail's; 0: none
  };
  const Case cases[] = {
      {"Fits", fits, &exif, 160, 120},
      {"BigEndian", photo(1600, 1200, MakeExifPayload(exif, true)), &exif, 160, 120},
      {"Upright", photo(1200, 1600, MakeExifPayload(upright)), &upright, 120, 160},
      {"TooSmall", photo(1600, 1200, MakeExifPayload(Encode(Recipe(120, 90)))), nullptr, 200, 150},
      {"Letterboxed", photo(1500, 1000, MakeExifPayload(exif)), nullptr, 256, 171},
      {"Broken", photo(1600, 1200, MakeExifPayload(Head(exif, exif.size() / 2))), nullptr, 200,
       150},
      {"PastItsSegment", photo(1600, 1200, pastItsSegment), nullptr, 200, 150},
      {"PhotoCutShort", Head(fits, fits.size() - 2), nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    const Thumbnail t = MakeThumbnail(c.bytes.data(), c.bytes.size(), IMAGE_JPEG);
    EXPECT_EQ(t.made, c.width != 0) << c.name << ": " << t.reason;
    if (!t.made) continue;
    EXPECT_EQ(c.served != nullptr && t.bytes == *c.served, c.served != nullptr) << c.name;
    EXPECT_FALSE(t.png) << c.name;
    ExpectEncodedSides(t, c.width, c.height, c.name);
  }
}

// Headers that declare far more than their bytes hold: a placeholder with the reason, found
// from the header alone.
TEST(Thumbnail, HugeDeclaredSizesGetAPlaceholder) {
  Bytes gif = MakeGif();
  PutLe16(gif, 6, 60000);
  PutLe16(gif, 8, 60000);
  Bytes bmp = MakeBmp(8, 8, 24);
  PutLe32(bmp, 18, 60000);
  PutLe32(bmp, 22, 60000);
  JpegRecipe square = Recipe(320, 320);
  square.jfif = false;
  square.app1 = MakeExifPayload(Encode(Recipe(160, 160)));
  const Bytes withExif = Encode(square);
  struct Case {
    const char* name;
    Bytes bytes;
    ImageKind kind;
  };
  const Case cases[] = {
      {"Jpeg", WithDeclaredSize(Encode(Recipe(16, 16)), uint16_t{60000}, uint16_t{60000}),
       IMAGE_JPEG},
      {"ProgressiveJpeg", HostileJpeg(60000, 60000, true), IMAGE_JPEG},
      // Its Exif thumbnail in the declared proportions does not make it one to show.
      {"JpegWithExifThumbnail", WithDeclaredSize(withExif, uint16_t{60000}, uint16_t{60000}),
       IMAGE_JPEG},
      {"Png", WithDeclaredSize(MakePng(), 60000u, 60000u), IMAGE_PNG},
      {"GifScreen", gif, IMAGE_GIF},
      {"Bmp", bmp, IMAGE_BMP},
  };
  for (const Case& c : cases) {
    const Thumbnail t = MakeThumbnail(c.bytes.data(), c.bytes.size(), c.kind);
    EXPECT_FALSE(t.made) << c.name;
    EXPECT_NE(t.reason.find("declared 60000 x 60000"), std::string::npos)
        << c.name << ": " << t.reason;
  }
}

// A fuzzer's find (its first byte picked the kind).
Bytes AvifFrameBeyondItsSize() {
  const Bytes found =
      ReadFileBytes(std::string(PICSIFTER_SOURCE_DIR) +
                    "/fuzz/regressions/fuzz_thumbnail/timeout-avif-av1-frame-beyond-ispe");
  return Bytes(found.begin() + 1, found.end());
}

TEST(Thumbnail, BrokenImagesGetAPlaceholderWithTheReason) {
  const Bytes jpeg = Encode(Recipe(64, 64));
  // Indices where JPEG data should be.
  Bytes notJpeg = MakeBmp(8, 8, 8);
  PutLe32(notJpeg, 30, 4);
  Bytes shortBmp = MakeBmp(64, 64, 24);
  shortBmp.resize(shortBmp.size() / 2);
  struct Case {
    const char* name;
    Bytes bytes;
    ImageKind kind;
    const char* why;
  };
  const Case cases[] = {
      {"TruncatedJpeg", Head(jpeg, jpeg.size() / 2), IMAGE_JPEG, "libjpeg"},
      {"TruncatedPng", Head(MakePng(), 40), IMAGE_PNG, "libpng"},
      {"TruncatedGif", Head(EncodeGif(64, 64), 60), IMAGE_GIF, "frame"},
      {"NotAGif", Junk(64), IMAGE_GIF, "giflib"},
      {"BmpJpegPixelsNotAJpeg", notJpeg, IMAGE_BMP, "libjpeg"},
      {"BmpPixelsPastEnd", shortBmp, IMAGE_BMP, "past the end"},
      {"BmpHeadersOnly", Head(MakeBmp(8, 8, 24), 30), IMAGE_BMP, "end early"},
      {"UnknownKind", jpeg, IMAGE_NONE, "kind"},
      {"TruncatedTiff", Head(MakeTiff({}).bytes, 20), IMAGE_TIFF, "libtiff"},
      {"HeifWithoutCodedImage", MakeHeifBoxes({}).bytes, IMAGE_HEIC, "libheif"},
      // 64 x 48 declared; its AV1 sequence header allows 14069 x 6699, which the decoder
      // would allocate.
      {"AvifFrameBeyondItsSize", AvifFrameBeyondItsSize(), IMAGE_AVIF, "AV1 stream allows"},
  };
  for (const Case& c : cases) {
    const Thumbnail t = MakeThumbnail(c.bytes.data(), c.bytes.size(), c.kind);
    EXPECT_FALSE(t.made) << c.name;
    EXPECT_NE(t.reason.find(c.why), std::string::npos) << c.name << ": " << t.reason;
  }
}

// The content of every <meta> element of html whose attributes begin with which (the
// element's whole first attribute), in order.
std::vector<std::string> MetaContents(const std::string& html, const std::string& which) {
  std::vector<std::string> contents;
  const std::string open = "<meta " + which + " content=\"";
  for (size_t at = html.find("<meta "); at != std::string::npos; at = html.find("<meta ", at + 1)) {
    if (html.compare(at, open.size(), open) != 0) {
      // Any other element naming the policy is a second policy, which browsers would add.
      const std::string element = html.substr(at, html.find('>', at) - at);
      EXPECT_EQ(element.find(which), std::string::npos) << element;
      continue;
    }
    const size_t from = at + open.size();
    const size_t to = html.find('"', from);
    contents.push_back(html.substr(from, to - from));
    EXPECT_EQ(html.compare(to, 2, "\">"), 0) << html.substr(at, 200);
  }
  return contents;
}

TEST(GalleryPage, DataCanNeverEndItsScriptElement) {
  EXPECT_EQ(JsonString("</script><!--&\"\\\x01\n"),
            "\"\\u003c/script\\u003e\\u003c!--\\u0026\\\"\\\\\\u0001\\u000a\"");
  ReportContents report;
  ReportImage image;
  image.name = "image_000.jpg";
  image.type = "jpg";
  image.source = "</script><script>alert(1)</script>";
  report.images.push_back(image);
  report.commandLine = "picsifter scan '</script>'";
  const std::string json = GalleryJson(report, std::vector<GalleryCard>(1));
  EXPECT_EQ(json.find('<'), std::string::npos) << json;
  const nlohmann::json data = nlohmann::json::parse(json);
  EXPECT_EQ(data["sources"][0], image.source);
  EXPECT_EQ(data["commandLine"], report.commandLine);
  const std::string html = GalleryHtml(report, json);
  // One script block of data and one script file; no text of the report outside the data.
  size_t scripts = 0;
  for (size_t at = html.find("<script"); at != std::string::npos;
       at = html.find("<script", at + 1)) {
    ++scripts;
  }
  EXPECT_EQ(scripts, 2u);
  // The page's policies, each whole: a weaker one (a source more, 'unsafe-inline') holds every
  // part of the strong one.
  EXPECT_EQ(MetaContents(html, "http-equiv=\"Content-Security-Policy\""),
            std::vector<std::string>{"default-src 'none'; script-src 'self'; style-src 'self'; "
                                     "img-src 'self'; base-uri 'none'; form-action 'none'"});
  EXPECT_EQ(MetaContents(html, "name=\"referrer\""), std::vector<std::string>{"no-referrer"});
}

TEST(GalleryPage, LaterCopiesNameTheFirstOneWritten) {
  ReportContents report;
  for (const char* name : {"image_000.png", "image_001.png", "image_002.png"}) {
    ReportImage image;
    image.name = name;
    image.type = "png";
    image.sha256 = name[8] == '1' ? "aa" : "bb";
    report.images.push_back(image);
  }
  ReportImage notWritten;
  notWritten.type = "png";
  notWritten.sha256 = "aa";
  notWritten.duplicateOf = "image_001.png";
  report.images.push_back(notWritten);
  const nlohmann::json data =
      nlohmann::json::parse(GalleryJson(report, std::vector<GalleryCard>(4)));
  const auto& columns = data["columns"];
  const size_t column = std::find(columns.begin(), columns.end(), "duplicateOf") - columns.begin();
  std::vector<std::string> copies;
  for (const auto& row : data["images"]) copies.push_back(row.at(column));
  EXPECT_EQ(copies, (std::vector<std::string>{"", "", "image_000.png", "image_001.png"}));
}

TEST(Gallery, ImagesTheReportNamesWronglyGetAPlaceholder) {
  TempDir dir;
  const Bytes png = MakePng();
  WriteFileBytes(dir / "image_000.png", png);
  WriteFileBytes(dir / "image_001.png", png);
  WriteFileBytes(dir / "secret", png);
  std::string xml = std::string("<dfxml xmlns:ps=\"") + kPicsifterNamespace + "\">";
  auto add = [&xml](const std::string& name, size_t size) {
    xml += "<fileobject><filename>" + name + "</filename><filesize>" + std::to_string(size) +
           "</filesize><ps:kind>png</ps:kind></fileobject>";
  };
  add("image_000.png", png.size());
  add("image_001.png", png.size() + 1);
  add("../" + dir.path().substr(dir.path().rfind('/') + 1) + "/secret", png.size());
  add("image_404.png", 10);
  xml += "</dfxml>";
  std::ofstream(dir / "report.xml") << xml;
  const GalleryResult result = MakeGallery(dir / "report.xml", {});
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.images, 4u);
  EXPECT_EQ(result.thumbnails, 1u);
  EXPECT_EQ(result.placeholders, 3u);
  // A PNG of 4 x 3 is its own thumbnail.
  EXPECT_TRUE(ListDir(dir / "gallery/thumbs").empty());
  std::ifstream in(dir / "index.html");
  const std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string dataTag = "<script type=\"application/json\" id=\"gallery-data\">";
  const size_t from = html.find(dataTag) + dataTag.size();
  const nlohmann::json data =
      nlohmann::json::parse(html.substr(from, html.find("</script>", from) - from));
  const auto& columns = data["columns"];
  const size_t thumb = std::find(columns.begin(), columns.end(), "thumb") - columns.begin();
  // No thumbnail but the first image's, the file outside the folder above all.
  std::vector<std::string> thumbs;
  for (const auto& row : data["images"]) thumbs.push_back(row.at(thumb));
  EXPECT_EQ(thumbs, (std::vector<std::string>{"image_000.png", "", "", ""}));
  EXPECT_NE(html.find("the report says"), std::string::npos);
  EXPECT_NE(html.find("names no file in this folder"), std::string::npos);
  EXPECT_NE(html.find("cannot read the image"), std::string::npos);
  EXPECT_TRUE(FileExists(dir / "gallery/gallery.js"));
  EXPECT_TRUE(FileExists(dir / "gallery/gallery.css"));
}

// The page's data and index.html's text, as MakeGallery wrote them into dir.
nlohmann::json PageData(const std::string& dir, std::string* html = nullptr) {
  std::ifstream in(dir + "/index.html");
  const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (html != nullptr) *html = page;
  const std::string dataTag = "<script type=\"application/json\" id=\"gallery-data\">";
  const size_t from = page.find(dataTag) + dataTag.size();
  return nlohmann::json::parse(page.substr(from, page.find("</script>", from) - from));
}

size_t Column(const nlohmann::json& data, const char* name) {
  const auto& columns = data["columns"];
  return static_cast<size_t>(std::find(columns.begin(), columns.end(), name) - columns.begin());
}

// Only a regular file of the report's folder is read for a thumbnail: a link (to an image only
// its owner may read, kept outside), a FIFO, a socket or a folder in an image's place gets a
// placeholder that says what it is, no thumbnail, and the page shows nothing of the target.
TEST(Gallery, ImagesThatAreNoRegularFilesAreNotRead) {
  TempDir dir, elsewhere;
  PngShape shape;
  shape.width = 300;  // larger than a thumbnail: one would be written
  shape.height = 300;
  const Bytes png = MakePng(shape);
  WriteFileBytes(elsewhere / "private.png", png);
  ASSERT_EQ(::chmod((elsewhere / "private.png").c_str(), 0600), 0);
  ASSERT_EQ(::symlink((elsewhere / "private.png").c_str(), (dir / "image_000.png").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "image_001.png").c_str(), 0666), 0);
  MakeSocketFile(dir / "image_002.png");
  ASSERT_EQ(::mkdir((dir / "image_003.png").c_str(), 0755), 0);
  WriteFileBytes(dir / "image_004.png", png);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"image_000.png", "cannot read the image: is a symbolic link"},
      {"image_001.png", "cannot read the image: is a FIFO, not a regular file"},
      {"image_002.png", "cannot read the image: is a socket, not a regular file"},
      {"image_003.png", "cannot read the image: is a folder, not a regular file"},
      {"image_004.png", ""},
  };
  std::string xml = std::string("<dfxml xmlns:ps=\"") + kPicsifterNamespace + "\">";
  for (const auto& c : cases) {
    xml += "<fileobject><filename>" + c.first + "</filename><filesize>" +
           std::to_string(png.size()) + "</filesize><ps:kind>png</ps:kind></fileobject>";
  }
  std::ofstream(dir / "report.xml") << xml << "</dfxml>";
  const GalleryResult result = MakeGallery(dir / "report.xml", {});
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.thumbnails, 1u);
  EXPECT_EQ(result.placeholders, cases.size() - 1);
  const std::vector<std::string> thumbs = ListDir(dir / "gallery/thumbs");
  ASSERT_EQ(thumbs.size(), 1u);
  EXPECT_EQ(thumbs[0].rfind("image_004.png.", 0), 0u) << thumbs[0];
  const nlohmann::json data = PageData(dir.path());
  ASSERT_EQ(data["images"].size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& row = data["images"][i];
    EXPECT_EQ(row.at(Column(data, "why")), cases[i].second) << cases[i].first;
    EXPECT_EQ(row.at(Column(data, "width")), cases[i].second.empty() ? 300 : 0) << cases[i].first;
  }
}

// The report itself is read only as a regular file, never through a link, and a FIFO in its
// place is refused at once (picsifter_cli_tests shows that no open waits for a writer).
TEST(Gallery, AReportThatIsNoRegularFileIsRefused) {
  TempDir dir;
  std::ofstream(dir / "real.xml") << "<dfxml xmlns:ps=\"" << kPicsifterNamespace << "\"></dfxml>";
  ASSERT_EQ(::symlink((dir / "real.xml").c_str(), (dir / "link.xml").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "folder.xml").c_str(), 0755), 0);
  ASSERT_TRUE(MakeGallery(dir / "real.xml", {}).ok);
  const std::pair<const char*, const char*> cases[] = {
      {"link.xml", ": is a symbolic link"},
      {"folder.xml", ": is a folder, not a regular file"},
  };
  for (const auto& [name, why] : cases) {
    const GalleryResult result = MakeGallery(dir / name, {});
    EXPECT_FALSE(result.ok) << name;
    EXPECT_EQ(result.error, "cannot open '" + dir / name + "'" + why) << name;
  }
}

// The page names only files of its own folder: a report's name or copy's name that is a path
// ("..", a '/') reaches the page as no name at all, so no link can lead out of the folder; plain
// names, odd as they may be, stay.
TEST(GalleryPage, CarriesNoNameThatIsNotAFileOfItsFolder) {
  const std::vector<std::pair<std::string, std::string>> names = {
      {"../../../../etc/passwd", ""},
      {"..", ""},
      {".", ""},
      {"sub/image_000.png", ""},
      {"/etc/passwd", ""},
      {std::string("a\0b", 3), ""},
      {"..image_000.png", "..image_000.png"},
      {"%2e%2e", "%2e%2e"},
      {"image_000.png", "image_000.png"},
  };
  ReportContents report;
  for (const auto& [name, shown] : names) {
    ReportImage written;
    written.name = name;
    written.type = "png";
    report.images.push_back(written);
    ReportImage copy;
    copy.type = "png";
    copy.duplicateOf = name;
    report.images.push_back(copy);
  }
  const nlohmann::json data =
      nlohmann::json::parse(GalleryJson(report, std::vector<GalleryCard>(report.images.size())));
  ASSERT_EQ(data["images"].size(), 2 * names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(data["images"][2 * i].at(Column(data, "name")), names[i].second) << names[i].first;
    EXPECT_EQ(data["images"][2 * i + 1].at(Column(data, "duplicateOf")), names[i].second)
        << names[i].first;
  }
}

// A report naming files outside the folder: no card reads them and the page holds no such path.
TEST(Gallery, ANameOutsideTheFolderIsNeitherReadNorOnThePage) {
  TempDir root;
  ASSERT_EQ(::mkdir((root / "Images").c_str(), 0755), 0);
  const Bytes png = MakePng();
  WriteFileBytes(root / "outside.png", png);
  const std::string size = std::to_string(png.size());
  std::ofstream(root / "Images/report.xml")
      << "<dfxml xmlns:ps=\"" << kPicsifterNamespace << "\"><fileobject><filename>"
      << "../outside.png</filename><filesize>" << size
      << "</filesize><ps:kind>png</ps:kind></fileobject><fileobject><filesize>" << size
      << "</filesize><ps:kind>png</ps:kind><ps:duplicate_of>../../../../etc/passwd"
      << "</ps:duplicate_of></fileobject></dfxml>";
  const GalleryResult result = MakeGallery(root / "Images/report.xml", {});
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.thumbnails, 0u);
  std::string html;
  const nlohmann::json data = PageData(root / "Images", &html);
  EXPECT_EQ(data["images"][0].at(Column(data, "why")), "the report names no file in this folder");
  EXPECT_EQ(html.find("outside"), std::string::npos);
  EXPECT_EQ(html.find("passwd"), std::string::npos);
}

// Thumbnails made on worker threads: the same page, thumbnail files and counts as on the calling
// thread, for images of several kinds and sizes and one the report names wrongly.
TEST(Gallery, ThumbnailsOnWorkersAreThoseOfTheCallingThread) {
  struct Image {
    std::string name, kind;
    Bytes bytes;
  };
  std::vector<Image> images;
  for (int i = 0; i < 4; ++i) {
    images.push_back({"image_00" + std::to_string(3 * i) + ".jpg", "jpg",
                      Encode(Recipe(300 + 150 * i, 200 + 40 * i))});
    PngShape shape;
    shape.width = 280 + 90 * static_cast<uint32_t>(i);
    shape.height = 260;
    images.push_back({"image_00" + std::to_string(3 * i + 1) + ".png", "png", MakePng(shape)});
    images.push_back(
        {"image_00" + std::to_string(3 * i + 2) + ".bmp", "bmp", MakeBmp(500 - 60 * i, 300, 24)});
  }
  struct Made {
    GalleryResult result;
    std::string page;
    std::map<std::string, Bytes> thumbs;
  };
  auto make = [&images](WorkerPool* pool) {
    TempDir dir;
    std::string xml = std::string("<dfxml xmlns:ps=\"") + kPicsifterNamespace + "\">";
    for (const Image& image : images) {
      WriteFileBytes(dir / image.name, image.bytes);
      xml += "<fileobject><filename>" + image.name + "</filename><filesize>" +
             std::to_string(image.bytes.size()) + "</filesize><ps:kind>" + image.kind +
             "</ps:kind></fileobject>";
    }
    // Named with a size its file does not have: a placeholder, whichever thread makes it.
    xml += "<fileobject><filename>" + images[0].name +
           "</filename><filesize>1</filesize>"
           "<ps:kind>jpg</ps:kind></fileobject></dfxml>";
    std::ofstream(dir / "report.xml") << xml;
    Made made;
    made.result = MakeGallery(dir / "report.xml", {pool, nullptr});
    std::ifstream in(dir / "index.html");
    made.page.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    for (const std::string& name : ListDir(dir / "gallery/thumbs")) {
      made.thumbs[name] = ReadFileBytes(dir / ("gallery/thumbs/" + name));
    }
    return made;
  };
  const Made one = make(nullptr);
  ASSERT_TRUE(one.result.ok) << one.result.error;
  EXPECT_EQ(one.result.thumbnails, images.size());
  EXPECT_EQ(one.result.placeholders, 1u);
  EXPECT_EQ(one.thumbs.size(), images.size());
  for (const unsigned threads : {2u, 4u}) {
    WorkerPool pool(threads);
    const Made many = make(&pool);
    ASSERT_TRUE(many.result.ok) << many.result.error;
    EXPECT_EQ(many.result.images, one.result.images) << threads;
    EXPECT_EQ(many.result.thumbnails, one.result.thumbnails) << threads;
    EXPECT_EQ(many.result.placeholders, one.result.placeholders) << threads;
    EXPECT_EQ(many.page, one.page) << threads;
    EXPECT_EQ(many.thumbs, one.thumbs) << threads;
  }
}

}  // namespace
