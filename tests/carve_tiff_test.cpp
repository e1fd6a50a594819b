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
#include "tests/support/png_fixture.h"
#include "tests/support/refusal_print.h"
#include "tests/support/test_util.h"
#include "tests/support/tiff_fixture.h"
#include "tests/support/walk_reference.h"
#include "tests/support/webp_fixture.h"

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
                      // (A byte count past the end no longer is: an uncompressed strip
                      // reaches only as far as its rows need, see TiffOverClaims.)
                      Damage{"StripPastEnd", [](const Bytes& b) { return EntryOf(b, 273) + 10; },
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

// A chain that loops back is read by libtiff up to the loop, where its readers stop: the file is
// an image, measured to its own bytes. A loop to the first IFD, and from a second IFD back.
TEST(Tiff, ChainThatLoopsBackIsAnImage) {
  Bytes self = MakeTiff({}).bytes;
  const size_t ifd = Ifd0(self);
  PutLe32(self, ifd + 2 + 12 * LoadLe16(self.data() + ifd), static_cast<uint32_t>(ifd));
  const TiffFixture pages = MakeTiff({.jpegPage = true});
  Bytes back = pages.bytes;
  const size_t second =
      LoadLe32(back.data() + Ifd0(back) + 2 + 12 * LoadLe16(back.data() + Ifd0(back)));
  ASSERT_NE(second, 0u);
  PutLe32(back, second + 2 + 12 * LoadLe16(back.data() + second),
          static_cast<uint32_t>(Ifd0(back)));
  for (const Bytes& b : {self, back}) {
    TiffShape shape;
    TiffRefusal why = TiffRefusal::kNone;
    EXPECT_TRUE(MeasureTiff(b.data(), b.size(), shape, &why)) << ::testing::PrintToString(why);
    EXPECT_EQ(shape.length, b.size());
  }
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

// A 1 x 1 RGB TIFF of one uncompressed strip, little-endian, built entry by entry: its pixels at
// 8, a 768-byte tile's room behind them where tiled, its BitsPerSample values, then its IFD last.
struct TinyEntry {
  uint16_t tag;
  uint16_t type;
  uint32_t count;
  uint32_t value;  // inline, or an offset
};

constexpr uint32_t kTinyPixels = 8;
constexpr uint32_t kTinyTileRoom = 768;  // a 16 x 16 tile of 3 bytes a pixel

Bytes TinyTiff(std::vector<TinyEntry> entries, bool tiled) {
  Bytes b = {'I', 'I', 42, 0, 0, 0, 0, 0, 0x40, 0x80, 0xC0, 0};
  if (tiled) b.resize(kTinyPixels + kTinyTileRoom, 0x33);
  const auto bitsAt = static_cast<uint32_t>(b.size());
  for (int i = 0; i < 3; ++i) b.insert(b.end(), {8, 0});
  const auto ifd = static_cast<uint32_t>(b.size());
  PutLe32(b, 4, ifd);
  std::sort(entries.begin(), entries.end(), [](auto& x, auto& y) { return x.tag < y.tag; });
  b.resize(ifd + 2 + 12 * entries.size() + 4, 0);
  PutLe16(b, ifd, static_cast<uint16_t>(entries.size()));
  for (size_t i = 0; i < entries.size(); ++i) {
    const TinyEntry& e = entries[i];
    const size_t at = ifd + 2 + 12 * i;
    PutLe16(b, at, e.tag);
    PutLe16(b, at + 2, e.type);
    PutLe32(b, at + 4, e.count);
    PutLe32(b, at + 8, e.tag == 258 ? bitsAt : e.value);
  }
  return b;
}

// The entries of the sound file, with each of changes in place of the entry of its tag (or
// added).
std::vector<TinyEntry> TinyEntries(const std::vector<TinyEntry>& changes, bool tiled) {
  std::vector<TinyEntry> entries = {{256, 3, 1, 1}, {257, 3, 1, 1}, {258, 3, 3, 0}, {259, 3, 1, 1},
                                    {262, 3, 1, 2}, {277, 3, 1, 3}, {284, 3, 1, 1}};
  if (tiled) {
    entries.insert(
        entries.end(),
        {{322, 3, 1, 16}, {323, 3, 1, 16}, {324, 4, 1, kTinyPixels}, {325, 4, 1, kTinyTileRoom}});
  } else {
    entries.insert(entries.end(), {{273, 4, 1, kTinyPixels}, {278, 3, 1, 1}, {279, 4, 1, 3}});
  }
  for (const TinyEntry& c : changes) {
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const TinyEntry& e) { return e.tag == c.tag; });
    if (it != entries.end()) {
      *it = c;
    } else {
      entries.push_back(c);
    }
  }
  return entries;
}

struct OverClaim {
  const char* name;
  std::vector<TinyEntry> changes;
  bool tiled;
};

void PrintTo(const OverClaim& c, std::ostream* os) {
  *os << c.name;
}

class TiffOverClaims : public ::testing::TestWithParam<OverClaim> {};

// One wrong number claims megabytes behind a small TIFF that libtiff reads: the TIFF is carved
// as its own bytes, and the WebP and PNG behind it are carved exactly, at any cut into shards.
TEST_P(TiffOverClaims, HideNothingBehindThem) {
  const OverClaim& c = GetParam();
  const Bytes tiff = TinyTiff(TinyEntries(c.changes, c.tiled), c.tiled);
  TiffShape shape;
  TiffRefusal why = TiffRefusal::kNone;
  // Alone, it is a TIFF of its own bytes that libtiff reads.
  ASSERT_TRUE(MeasureTiff(tiff.data(), tiff.size(), shape, &why)) << ::testing::PrintToString(why);
  EXPECT_EQ(shape.length, tiff.size());
  const Bytes webp = MakeWebp(WebpVariant::kLossless).bytes;
  const Bytes png = MakePng();
  // Room behind for every claim, so that each is believable by the bytes alone.
  const Bytes data = Concat({RandomBytes(3, 1), tiff, webp, png, Bytes(2100000, 0)});
  const auto carved = CarvedFiles(data, RuleSet::kComplete);
  ASSERT_EQ(carved.size(), 3u) << carved.size() << " "
                               << (carved.empty() ? 0 : carved[0].second.size());
  EXPECT_EQ(carved[0].first, "image_000.tif");
  EXPECT_EQ(carved[0].second, tiff);
  EXPECT_EQ(carved[1].second, webp);
  EXPECT_EQ(carved[2].second, png);
  const auto reference = ReferenceWalk(data.data(), data.size(), {}, RuleSet::kComplete);
  EXPECT_EQ(JoinedWalk(data.data(), data.size(), {0, 64, 200, 1000}, {}, RuleSet::kComplete),
            reference);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TiffOverClaims,
    ::testing::Values(
        OverClaim{"Sound", {}, false}, OverClaim{"SoundTiled", {}, true},
        // libtiff takes two values of YCbCrSubsampling, and none of an entry with more.
        OverClaim{"YCbCrSubsamplingCount", {{530, 3, 1000000, 8}}, false},
        OverClaim{"OrientationCount", {{274, 3, 1000000, 8}}, false},
        OverClaim{"ReferenceBlackWhiteCount", {{532, 5, 250000, 8}}, false},
        OverClaim{"StripByteCount", {{279, 4, 1, 2000000}}, false},
        OverClaim{"StripByteCountAndRows", {{279, 4, 1, 2000000}, {278, 4, 1, 0x7FFFFFFF}}, false},
        OverClaim{"TileByteCount", {{325, 4, 1, 2000000}}, true},
        // A JPEG strip that does not begin with SOI where declared: not where it says.
        OverClaim{"JpegStripNotThere", {{259, 3, 1, 7}, {279, 4, 1, 2000000}}, false},
        OverClaim{"DngJpegStripNotThere", {{259, 3, 1, 34892}, {279, 4, 1, 2000000}}, false},
        // Its strip at the inline value FF 00 of the last entry (the 11th: its value at
        // 18 + 2 + 12 * 10 + 8): a marker's first byte, but no SOI.
        OverClaim{"JpegStripAtFfNotSoi",
                  {{259, 3, 1, 7}, {273, 4, 1, 148}, {279, 4, 1, 2000000}, {65000, 3, 1, 0xFF}},
                  false}),
    [](const auto& p) { return std::string(p.param.name); });

// libtiff reads no directory of more than 4,096 entries: neither does the walk read one's
// entries, and the file is refused as libtiff refuses it.
TEST(Tiff, DirectoryOfMoreEntriesThanLibtiffReadsIsRefused) {
  for (const size_t total : {size_t{4096}, size_t{4097}}) {
    std::vector<TinyEntry> entries = TinyEntries({}, false);
    for (uint32_t t = 0; entries.size() < total; ++t) {
      entries.push_back({static_cast<uint16_t>(40000 + t), 3, 1, t});
    }
    const Bytes tiff = TinyTiff(entries, false);
    TiffShape shape;
    TiffRefusal why = TiffRefusal::kNone;
    EXPECT_EQ(MeasureTiff(tiff.data(), tiff.size(), shape, &why), total == 4096) << total;
    EXPECT_EQ(VerifyTiff(tiff.data(), tiff.size()), total == 4096) << total;
    if (total == 4096) {
      EXPECT_EQ(shape.length, tiff.size());
    } else {
      EXPECT_EQ(why, TiffRefusal::kTooManyIfds);
    }
  }
}

// Two headers 8 bytes apart share one IFD of 80 entries (a width inline, 70 strips in arrays
// out of line, private tags): each header finds its own strips, values and width, from its own
// start. Measured with the walk's memory, in the walk's order and in reverse, each gives what
// it gives alone.
TEST(Tiff, MemoryGivesWhatEachFindsAlone) {
  constexpr uint32_t kStrips = 70;
  Bytes b = {'I', 'I', 42, 0, 0, 0, 0, 0, 'I', 'I', 42, 0, 0, 0, 0, 0};
  const auto offsetsAt = static_cast<uint32_t>(b.size());
  for (uint32_t i = 0; i < kStrips; ++i) b.insert(b.end(), {0, 0, 0, 0});
  const auto countsAt = static_cast<uint32_t>(b.size());
  for (uint32_t i = 0; i < kStrips; ++i) b.insert(b.end(), {0, 0, 0, 0});
  const auto stripsAt = static_cast<uint32_t>(b.size());
  // Its first 8 bytes are zeros: read as byte counts by the header at 8, strips of none.
  b.resize(b.size() + 8, 0);
  b.resize(b.size() + 4 * kStrips + 56, 0x11);
  for (uint32_t i = 0; i < kStrips; ++i) {
    PutLe32(b, offsetsAt + 4 * i, stripsAt + 4 * i);
    PutLe32(b, countsAt + 4 * i, 4);
  }
  std::vector<TinyEntry> entries = {{256, 3, 1, 3},          {257, 3, 1, kStrips},
                                    {258, 3, 1, 8},          {259, 3, 1, 5},
                                    {262, 3, 1, 1},          {273, 4, kStrips, offsetsAt},
                                    {278, 3, 1, 1},          {279, 4, kStrips, countsAt},
                                    {33432, 2, 40, stripsAt}};
  for (uint16_t t = 0; entries.size() < 80; ++t)
    entries.push_back({static_cast<uint16_t>(40000 + t), 3, 1, t});
  std::sort(entries.begin(), entries.end(), [](auto& x, auto& y) { return x.tag < y.tag; });
  const auto ifd = static_cast<uint32_t>(b.size());
  b.resize(ifd + 2 + 12 * entries.size() + 4, 0);
  PutLe16(b, ifd, static_cast<uint16_t>(entries.size()));
  for (size_t i = 0; i < entries.size(); ++i) {
    PutLe16(b, ifd + 2 + 12 * i, entries[i].tag);
    PutLe16(b, ifd + 4 + 12 * i, entries[i].type);
    PutLe32(b, ifd + 6 + 12 * i, entries[i].count);
    PutLe32(b, ifd + 10 + 12 * i, entries[i].value);
  }
  PutLe32(b, 4, ifd);
  PutLe32(b, 12, ifd - 8);
  const Bytes data = Concat({b, Bytes(600, 0x22)});
  for (const bool reverse : {false, true}) {
    TiffMemo memo;
    for (size_t k = 0; k < 2; ++k) {
      const size_t at = reverse ? 8 - 8 * k : 8 * k;
      TiffShape alone;
      TiffShape remembered;
      TiffRefusal whyAlone = TiffRefusal::kNone;
      TiffRefusal whyRemembered = TiffRefusal::kNone;
      const bool a = MeasureTiffStructure(data.data() + at, data.size() - at, alone, &whyAlone);
      ASSERT_TRUE(a) << at << " " << ::testing::PrintToString(whyAlone);
      EXPECT_EQ(alone.width, 3);
      // Each reaches the end of the IFD, counted from its own start.
      EXPECT_EQ(alone.length, b.size() - at) << at;
      EXPECT_TRUE(MeasureTiffStructure(data.data() + at, data.size() - at, remembered,
                                       &whyRemembered, &memo));
      EXPECT_EQ(remembered.length, alone.length) << at;
      EXPECT_EQ(remembered.width, alone.width) << at;
      EXPECT_EQ(whyRemembered, whyAlone) << at;
    }
  }
}

// Headers that share one IFD of many entries, each refused at the IFD's last entry: with the
// walk's memory, the result is the one each header gives alone, at any cut into shards.
TEST(Tiff, SharedIfdGivesTheOneThreadWalk) {
  const Bytes pattern = SharedIfdTiffs(300, 2000);
  const Bytes data = Concat({pattern, MakePng(), RandomBytes(100, 3)});
  std::vector<RefusedCandidate> refused;
  const auto reference = ReferenceWalk(data.data(), data.size(), {}, RuleSet::kComplete, &refused);
  ASSERT_EQ(reference.size(), 1u);
  EXPECT_EQ(reference[0].kind, IMAGE_PNG);
  size_t tiffRefusals = 0;
  for (const RefusedCandidate& r : refused) {
    if (r.kind == IMAGE_TIFF) {
      ++tiffRefusals;
      EXPECT_EQ(r.reason, Refusal::kTiffValuePastEnd);
    }
  }
  EXPECT_EQ(tiffRefusals, 300u);
  for (const std::vector<uint64_t>& cuts :
       {std::vector<uint64_t>{0}, {0, 1000}, {0, 777, 2400, 9000}}) {
    std::vector<RefusedCandidate> joinedRefused;
    EXPECT_EQ(JoinedWalk(data.data(), data.size(), cuts, {}, RuleSet::kComplete, &joinedRefused),
              reference);
    EXPECT_EQ(joinedRefused, refused);
  }
}

}  // namespace
