// TIFF and the camera raws built on it: lengths from the structure, kinds from what it names,
// libtiff's word on every directory, the rule sets, and the images nested inside not carved
// again. Files made in code (every byte's place known) and with Debian's tools where present.
#include <gtest/gtest.h>

#include <random>

#include "base/bytes/byte_reader.h"
#include "carve/carve_buffer.h"
#include "carve/measure.h"
#include "carve/run_ledger.h"
#include "carve/tiff/measure_tiff.h"
#include "output/output_folder.h"
#include "tests/support/carve_files.h"
#include "tests/support/jpeg_fixture.h"
#include "tests/support/refusal_print.h"
#include "tests/support/test_util.h"
#include "tests/support/tiff_fixture.h"

namespace {

struct TiffCase {
  const char* name;
  TiffRecipe recipe;
  ImageKind kind;
  int32_t width;  // the main image's: a DNG's raw SubIFD, not its IFD0 thumbnail
};

void PrintTo(const TiffCase& c, std::ostream* os) {
  *os << c.name;
}

class TiffShapes : public ::testing::TestWithParam<TiffCase> {};

// The length is the file's, whatever follows it; one byte less and it is no image.
TEST_P(TiffShapes, MeasuredToItsLastByteAndNoFurther) {
  const TiffCase& c = GetParam();
  const TiffFixture tiff = MakeTiff(c.recipe);
  const Bytes data = Concat({tiff.bytes, RandomBytes(301, 7)});
  TiffShape shape;
  TiffRefusal why = TiffRefusal::kNone;
  ASSERT_TRUE(MeasureTiff(data.data(), data.size(), shape, &why)) << ::testing::PrintToString(why);
  EXPECT_EQ(shape.length, tiff.bytes.size());
  EXPECT_EQ(shape.kind, c.kind);
  EXPECT_EQ(shape.width, c.width);
  EXPECT_FALSE(MeasureTiff(tiff.bytes.data(), tiff.bytes.size() - 1, shape, &why));
}

// Carved at an odd offset between random bytes: exactly its bytes, under its own extension, and
// nothing of what it holds (the JPEG page) as a file of its own.
TEST_P(TiffShapes, CarvedWholeOnceUnderItsExtension) {
  const TiffCase& c = GetParam();
  const TiffFixture tiff = MakeTiff(c.recipe);
  const Bytes data = Concat({RandomBytes(1001, 3), tiff.bytes, RandomBytes(777, 4)});
  const auto carved = CarvedFiles(data, RuleSet::kComplete);
  ASSERT_EQ(carved.size(), 1u) << carved.size();
  EXPECT_EQ(carved[0].second, tiff.bytes);
  EXPECT_EQ(carved[0].first, std::string("image_000.") + FormatFacts(c.kind)->extension);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, TiffShapes,
    ::testing::Values(
        TiffCase{"LittleEndian", {}, IMAGE_TIFF, 8},
        TiffCase{"BigEndian", {.bigEndian = true}, IMAGE_TIFF, 8},
        TiffCase{"WithoutExif", {.exif = false}, IMAGE_TIFF, 8},
        TiffCase{"ValuesLast", {.valuesLast = true}, IMAGE_TIFF, 8},
        TiffCase{"JpegPage", {.jpegPage = true}, IMAGE_TIFF, 8},
        TiffCase{"JpegPageValuesLast", {.jpegPage = true, .valuesLast = true}, IMAGE_TIFF, 8},
        TiffCase{"Dng", {.dng = true}, IMAGE_DNG, 16},
        TiffCase{"DngBigEndian", {.bigEndian = true, .dng = true}, IMAGE_DNG, 16},
        TiffCase{"DngWithJpegPage", {.dng = true, .jpegPage = true}, IMAGE_DNG, 16},
        TiffCase{"Cr2", {.cr2 = true}, IMAGE_CR2, 8},
        // The last bytes an IFD only the GPS pointer, or the EXIF IFD's, reaches.
        TiffCase{"GpsIfdLast", {.gpsLast = true}, IMAGE_TIFF, 8},
        TiffCase{"InteropIfdLast", {.interopLast = true}, IMAGE_TIFF, 8},
        // BigTIFF: counts and offsets of 8 bytes, where a 4-byte reading of a big-endian
        // field gives its high half.
        TiffCase{"BigTiff", {.bigTiff = true}, IMAGE_TIFF, 8},
        TiffCase{"BigTiffBigEndian", {.bigEndian = true, .bigTiff = true}, IMAGE_TIFF, 8},
        TiffCase{"BigTiffJpegPageValuesLast",
                 {.bigEndian = true, .bigTiff = true, .jpegPage = true, .valuesLast = true},
                 IMAGE_TIFF,
                 8},
        TiffCase{"DngBigTiffBigEndian",
                 {.bigEndian = true, .bigTiff = true, .dng = true},
                 IMAGE_DNG,
                 16},
        TiffCase{"BigTiffGpsAndInteropLast",
                 {.bigEndian = true, .bigTiff = true, .gpsLast = true, .interopLast = true},
                 IMAGE_TIFF,
                 8}),
    [](const auto& p) { return std::string(p.param.name); });

// Damage at one field: refused for its reason, never read outside the bytes.
struct Damage {
  const char* name;
  size_t (*where)(const Bytes&);  // the byte to change
  uint8_t value;
  TiffRefusal why;
};

size_t FirstIfdOffset(const Bytes&) {
  return 7;  // the high byte of the first IFD's offset, little-endian
}

size_t Ifd0(const Bytes& b) {
  return LoadLe32(b.data() + 4);
}

// The entry of tag in IFD0 (little-endian), at its first byte.
size_t EntryOf(const Bytes& b, uint16_t tag) {
  const size_t ifd = Ifd0(b);
  for (size_t i = 0; i < LoadLe16(b.data() + ifd); ++i) {
    if (LoadLe16(b.data() + ifd + 2 + 12 * i) == tag) return ifd + 2 + 12 * i;
  }
  return 0;
}

std::string PrintDamage(const ::testing::TestParamInfo<Damage>& p) {
  return p.param.name;
}

class TiffDamage : public ::testing::TestWithParam<Damage> {};

TEST_P(TiffDamage, RefusedForItsReason) {
  const Damage& d = GetParam();
  Bytes b = MakeTiff({.dng = true}).bytes;
  b[d.where(b)] = d.value;
  TiffShape shape;
  TiffRefusal why = TiffRefusal::kNone;
  EXPECT_FALSE(MeasureTiff(b.data(), b.size(), shape, &why));
  EXPECT_EQ(why, d.why);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, TiffDamage,
    ::testing::Values(Damage{"FirstIfdOutside", FirstIfdOffset, 0x7F, TiffRefusal::kHeader},
                      Damage{"EntriesPastEnd", [](const Bytes& b) { return Ifd0(b) + 1; }, 0x40,
                             TiffRefusal::kIfdPastEnd},
                      Damage{"NoEntries", [](const Bytes& b) { return Ifd0(b); }, 0,
                             TiffRefusal::kEmptyIfd},
                      Damage{"StripPastEnd", [](const Bytes& b) { return EntryOf(b, 279) + 10; },
                             0x10, TiffRefusal::kDataPastEnd},
                      Damage{"ValuesPastEnd", [](const Bytes& b) { return EntryOf(b, 258) + 10; },
                             0x10, TiffRefusal::kValuePastEnd},
                      Damage{"SubIfdPastEnd", [](const Bytes& b) { return EntryOf(b, 330) + 10; },
                             0x10, TiffRefusal::kIfdPastEnd},
                      Damage{"StripsUnpaired", [](const Bytes& b) { return EntryOf(b, 279) + 4; },
                             2, TiffRefusal::kStripsUnpaired},
                      // The structure holds, but libtiff finds no image in IFD0: no width.
                      Damage{"NoWidth", [](const Bytes& b) { return EntryOf(b, 256) + 1; }, 0x7F,
                             TiffRefusal::kLibtiff}),
    PrintDamage);

// A JPEG's Exif block is TIFF-shaped but holds no image of its own: refused, so a JPEG that is
// itself refused does not turn into a TIFF file.
TEST(Tiff, ExifBlockIsNoImage) {
  const TiffFixture exif = MakeTiff({.exifBlock = true});
  TiffShape shape;
  TiffRefusal why = TiffRefusal::kNone;
  ASSERT_TRUE(MeasureTiffStructure(exif.bytes.data(), exif.bytes.size(), shape, &why));
  EXPECT_EQ(shape.length, exif.bytes.size());  // the structure reaches the thumbnail
  EXPECT_FALSE(VerifyTiff(exif.bytes.data(), shape.length, &why));
  EXPECT_EQ(why, TiffRefusal::kLibtiff);
  // Its thumbnail is carved as what it is.
  const auto carved = CarvedFiles(Concat({RandomBytes(33, 1), exif.bytes}), RuleSet::kComplete);
  ASSERT_EQ(carved.size(), 1u) << carved.size();
  EXPECT_EQ(carved[0].second,
            Bytes(exif.bytes.begin() + static_cast<long>(exif.jpegAt),
                  exif.bytes.begin() + static_cast<long>(exif.jpegAt + exif.jpegSize)));
}

// The dialog carves its four kinds only: a TIFF is not a candidate there, and the JPEG inside
// it is carved as the dialog always carved it.
TEST(Tiff, DialogRulesDoNotCarveIt) {
  const TiffFixture tiff = MakeTiff({.jpegPage = true});
  const Bytes data = Concat({RandomBytes(11, 2), tiff.bytes});
  const Measurement m =
      MeasureCandidate(data.data() + 11, data.size() - 11, MeasureRules::Carving(), nullptr);
  EXPECT_EQ(m.reason, Refusal::kNoSignature);
  EXPECT_EQ(MeasureFromHead(data.data() + 11, data.size() - 11, data.size() - 11)->reason,
            Refusal::kNoSignature);
  const auto carved = CarvedFiles(data, RuleSet::kDialog);
  ASSERT_EQ(carved.size(), 1u) << carved.size();
  EXPECT_EQ(carved[0].first, "image_000.jpg");
}

// Forged structures stay within their bounds: IFDs that point at each other, and many IFDs
// sharing one large strip array, end in a bounded walk.
TEST(Tiff, ForgedStructuresEndBounded) {
  Bytes b = MakeTiff({}).bytes;
  // IFD0's next-IFD link back to IFD0: a loop.
  const size_t ifd = Ifd0(b);
  PutLe32(b, ifd + 2 + 12 * LoadLe16(b.data() + ifd), static_cast<uint32_t>(ifd));
  TiffShape shape;
  TiffRefusal why = TiffRefusal::kNone;
  ASSERT_TRUE(MeasureTiffStructure(b.data(), b.size(), shape, &why));
  EXPECT_EQ(shape.length, b.size());
}

// The header alone refuses most leads in other data, before any IFD is read.
TEST(Tiff, HeaderDecidesFromTheFirstBytes) {
  const Bytes tiff = MakeTiff({}).bytes;
  EXPECT_TRUE(TiffHeaderPlausible(tiff.data(), 16, tiff.size()));
  EXPECT_FALSE(TiffHeaderPlausible(tiff.data(), 16, 100));  // first IFD beyond the bytes
  const Bytes zero = {'I', 'I', 42, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_FALSE(TiffHeaderPlausible(zero.data(), zero.size(), 4096));
  const Bytes big = {'I', 'I', 43, 0, 8, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_TRUE(TiffHeaderPlausible(big.data(), big.size(), 4096));
  Bytes badBig = big;
  badBig[4] = 4;  // offsets of 4 bytes are no BigTIFF
  EXPECT_FALSE(TiffHeaderPlausible(badBig.data(), badBig.size(), 4096));
  const auto m = MeasureFromHead(zero.data(), zero.size(), 4096, RuleSet::kComplete);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->reason, Refusal::kTiffHeader);
}

// Files Debian's tools write, each measured to its size by the structure and read by libtiff,
// and carved byte for byte at an odd offset.
struct ToolCase {
  const char* name;
  const char* command;  // makes "$D/out.tif" from "$D/in.tif" (an ImageMagick gradient)
};

void PrintTo(const ToolCase& c, std::ostream* os) {
  *os << c.name;
}

class TiffFromTools : public ::testing::TestWithParam<ToolCase> {};

TEST_P(TiffFromTools, MeasuredAsWritten) {
  if (RunShell("command -v convert >/dev/null && command -v tiffcp >/dev/null").status != 0) {
    GTEST_SKIP() << "ImageMagick (convert) or libtiff-tools (tiffcp) not installed";
  }
  TempDir dir;
  const std::string d = Q(dir.path());
  ASSERT_EQ(RunShell("D=" + d +
                     "; convert -size 61x47 gradient:red-blue -depth 8 -compress none $D/in.tif "
                     "2>&1 && " +
                     GetParam().command + " 2>&1")
                .status,
            0);
  const Bytes file = ReadFileBytes(dir / "out.tif");
  ASSERT_GT(file.size(), 8u);
  TiffShape shape;
  TiffRefusal why = TiffRefusal::kNone;
  const Bytes data = Concat({file, RandomBytes(513, 9)});
  ASSERT_TRUE(MeasureTiff(data.data(), data.size(), shape, &why)) << ::testing::PrintToString(why);
  EXPECT_EQ(shape.length, file.size());
  EXPECT_EQ(shape.kind, IMAGE_TIFF);
  EXPECT_EQ(shape.width, 61);
  const auto carved =
      CarvedFiles(Concat({RandomBytes(4097, 5), file, RandomBytes(99, 6)}), RuleSet::kComplete);
  ASSERT_EQ(carved.size(), 1u) << carved.size();
  EXPECT_EQ(carved[0].second, file);
}

INSTANTIATE_TEST_SUITE_P(
    Debian, TiffFromTools,
    ::testing::Values(
        ToolCase{"Plain", "cp $D/in.tif $D/out.tif"},
        ToolCase{"Lzw", "tiffcp -c lzw $D/in.tif $D/out.tif"},
        ToolCase{"Deflate", "tiffcp -c zip $D/in.tif $D/out.tif"},
        ToolCase{"Jpeg", "tiffcp -c jpeg -r 16 $D/in.tif $D/out.tif"},
        ToolCase{"Tiled", "tiffcp -t -w 16 -l 16 $D/in.tif $D/out.tif"},
        ToolCase{"BigTiff", "tiffcp -8 $D/in.tif $D/out.tif"},
        ToolCase{"BigTiffTiledLzw", "tiffcp -8 -t -w 16 -l 16 -c lzw $D/in.tif $D/out.tif"},
        ToolCase{"BigEndian", "tiffcp -B $D/in.tif $D/out.tif"},
        ToolCase{"BigTiffBigEndian", "tiffcp -8 -B $D/in.tif $D/out.tif"},
        ToolCase{"BigTiffBigEndianTiledLzw",
                 "tiffcp -8 -B -t -w 16 -l 16 -c lzw $D/in.tif $D/out.tif"},
        ToolCase{"Strips", "tiffcp -r 3 $D/in.tif $D/out.tif"},
        ToolCase{"TwoPages", "tiffcp $D/in.tif $D/in.tif $D/out.tif"},
        ToolCase{"MagickZipMsb", "convert $D/in.tif -compress zip -endian MSB $D/out.tif"},
        ToolCase{"MagickJpegTiles",
                 "convert $D/in.tif -compress jpeg -define tiff:tile-geometry=32x32 $D/out.tif"},
        ToolCase{"MagickPages", "convert $D/in.tif $D/in.tif -adjoin -compress lzw $D/out.tif"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
