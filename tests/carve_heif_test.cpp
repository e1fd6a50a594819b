// HEIC and AVIF: lengths from the top-level boxes and item locations, the kind from the brands,
// libheif's reading from the candidate's bytes alone, video refused, the rule sets, and what an
// image holds (thumbnails, Exif) not carved again. Box structures made in code, files with
// Debian's tools where present.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "carve/carve_buffer.h"
#include "carve/heif/measure_heif.h"
#include "carve/measure.h"
#include "carve/run_ledger.h"
#include "output/output_folder.h"
#include "tests/support/carve_files.h"
#include "tests/support/heif_fixture.h"
#include "tests/support/refusal_print.h"
#include "tests/support/test_util.h"

namespace {

struct BoxCase {
  const char* name;
  HeifRecipe recipe;
  ImageKind kind;
};

void PrintTo(const BoxCase& c, std::ostream* os) {
  *os << c.name;
}

class HeifBoxes : public ::testing::TestWithParam<BoxCase> {};

// Through the last box the items need, and not the box behind; cut short, no image.
TEST_P(HeifBoxes, WalkedThroughTheLastBoxTheItemsNeed) {
  const BoxCase& c = GetParam();
  const HeifFixture heif = MakeHeifBoxes(c.recipe);
  const Bytes data = Concat({heif.bytes, RandomBytes(99, 3)});
  HeifShape shape;
  HeifRefusal why = HeifRefusal::kNone;
  ASSERT_TRUE(MeasureHeifStructure(data.data(), data.size(), shape, &why))
      << ::testing::PrintToString(why);
  EXPECT_EQ(shape.length, heif.length);
  EXPECT_EQ(shape.kind, c.kind);
  EXPECT_FALSE(MeasureHeifStructure(heif.bytes.data(), heif.length - 1, shape, &why));
}

INSTANTIATE_TEST_SUITE_P(
    Structures, HeifBoxes,
    ::testing::Values(
        BoxCase{"Heic", {}, IMAGE_HEIC}, BoxCase{"IlocVersion1", {.ilocVersion = 1}, IMAGE_HEIC},
        BoxCase{"IlocVersion2", {.ilocVersion = 2}, IMAGE_HEIC},
        BoxCase{"DataFirst", {.mdatFirst = true}, IMAGE_HEIC},
        BoxCase{"LargeSize", {.largeSize = true}, IMAGE_HEIC},
        BoxCase{"IdatItem", {.ilocVersion = 1, .idatItem = true}, IMAGE_HEIC},
        BoxCase{"NoTrailingBox", {.trailingFree = false}, IMAGE_HEIC},
        BoxCase{"Avif", {.major = "avif", .compatible = {"mif1", "miaf"}}, IMAGE_AVIF},
        BoxCase{"AvifCompatible", {.major = "mif1", .compatible = {"avif"}}, IMAGE_AVIF},
        BoxCase{"AvifSequence", {.major = "avis", .compatible = {"msf1", "avif"}}, IMAGE_AVIF},
        BoxCase{"BareHeif", {.major = "mif1", .compatible = {"mif1"}}, IMAGE_HEIC}),
    [](const auto& p) { return std::string(p.param.name); });

struct Refused {
  const char* name;
  HeifRecipe recipe;
  HeifRefusal why;
};

void PrintTo(const Refused& c, std::ostream* os) {
  *os << c.name;
}

class HeifRefused : public ::testing::TestWithParam<Refused> {};

TEST_P(HeifRefused, ForItsReason) {
  const Refused& c = GetParam();
  const HeifFixture heif = MakeHeifBoxes(c.recipe);
  HeifShape shape;
  HeifRefusal why = HeifRefusal::kNone;
  EXPECT_FALSE(MeasureHeifStructure(heif.bytes.data(), heif.bytes.size(), shape, &why));
  EXPECT_EQ(why, c.why);
}

INSTANTIATE_TEST_SUITE_P(
    Structures, HeifRefused,
    ::testing::Values(
        // Video: an ISO base media file of other brands.
        Refused{"Mp4", {.major = "isom", .compatible = {"isom", "mp41"}}, HeifRefusal::kFileType},
        Refused{"QuickTime", {.major = "qt  ", .compatible = {}}, HeifRefusal::kFileType},
        Refused{"NotPicture", {.handler = "vide"}, HeifRefusal::kNoMeta}),
    [](const auto& p) { return std::string(p.param.name); });

// Damage to one field of the boxes.
TEST(Heif, DamagedBoxesRefused) {
  const HeifFixture heif = MakeHeifBoxes({.trailingFree = false});
  HeifShape shape;
  HeifRefusal why = HeifRefusal::kNone;
  // The data box declares more than the bytes hold.
  Bytes longer = heif.bytes;
  longer[heif.length - 112 - 8 + 3] += 1;
  EXPECT_FALSE(MeasureHeifStructure(longer.data(), longer.size(), shape, &why));
  EXPECT_EQ(why, HeifRefusal::kBoxPastEnd);
  // A file type box of an odd size.
  Bytes odd = heif.bytes;
  odd[3] += 1;
  EXPECT_FALSE(MeasureHeifStructure(odd.data(), odd.size(), shape, &why));
  EXPECT_EQ(why, HeifRefusal::kFileType);
  // An item location with a length of 0 ("to the end of the file").
  HeifRecipe recipe;
  const HeifFixture zero = MakeHeifBoxes(recipe);
  Bytes b = zero.bytes;
  const auto iloc = std::search(b.begin(), b.end(), std::begin("iloc"), std::end("iloc") - 1);
  ASSERT_NE(iloc, b.end());
  // version/flags 4, sizes 2, count 2, then item 1: id 2, reference 2, base 4, count 2, offset 4,
  // and its first length.
  const size_t firstLength =
      static_cast<size_t>(iloc - b.begin()) + 4 + 4 + 2 + 2 + 2 + 2 + 4 + 2 + 4;
  for (size_t i = 0; i < 4; ++i) b[firstLength + i] = 0;
  EXPECT_FALSE(MeasureHeifStructure(b.data(), b.size(), shape, &why));
  EXPECT_EQ(why, HeifRefusal::kItemLocations);
}

// Boxes in their places are not enough: libheif must find a primary image in them. The boxes
// made in code hold no item information or properties, and are refused for that.
TEST(Heif, LibheifHasTheLastWord) {
  const HeifFixture boxes = MakeHeifBoxes({});
  HeifShape shape;
  HeifRefusal why = HeifRefusal::kNone;
  ASSERT_TRUE(MeasureHeifStructure(boxes.bytes.data(), boxes.bytes.size(), shape, &why));
  EXPECT_FALSE(MeasureHeif(boxes.bytes.data(), boxes.bytes.size(), shape, &why));
  EXPECT_EQ(why, HeifRefusal::kLibheif);
  const Bytes data = Concat({RandomBytes(5, 1), boxes.bytes, RandomBytes(5, 2)});
  EXPECT_TRUE(CarvedFiles(data, RuleSet::kComplete).empty());
}

// The first bytes decide most "ftyp" leads in other data: video's brands are refused before any
// box behind is read.
TEST(Heif, FileTypeDecidesFromTheFirstBytes) {
  const HeifFixture video = MakeHeifBoxes({.major = "mp42", .compatible = {"isom"}});
  const auto m = MeasureFromHead(video.bytes.data(), 24, video.bytes.size(), RuleSet::kComplete);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->reason, Refusal::kHeifFileType);
  const HeifFixture heic = MakeHeifBoxes({});
  EXPECT_FALSE(MeasureFromHead(heic.bytes.data(), 32, heic.bytes.size(), RuleSet::kComplete));
  EXPECT_EQ(MeasureFromHead(heic.bytes.data(), 32, heic.bytes.size(), RuleSet::kDialog)->reason,
            Refusal::kNoSignature);
}

// Files Debian's tools write: measured to their size, read by libheif, carved byte for byte at
// an odd offset, once (a thumbnail item inside is no file of its own).
struct ToolCase {
  const char* name;
  const char* tool;
  const char* command;  // makes "$D/out" from "$D/in.png" or "$D/alpha.png"
  ImageKind kind;
};

void PrintTo(const ToolCase& c, std::ostream* os) {
  *os << c.name;
}

class HeifFromTools : public ::testing::TestWithParam<ToolCase> {};

TEST_P(HeifFromTools, MeasuredAsWritten) {
  const ToolCase& c = GetParam();
  if (RunShell(std::string("command -v convert >/dev/null && command -v ") + c.tool + " >/dev/null")
          .status != 0) {
    GTEST_SKIP() << c.tool << " or ImageMagick (convert) not installed";
  }
  TempDir dir;
  const std::string d = Q(dir.path());
  ASSERT_EQ(RunShell("D=" + d +
                     "; convert -size 64x48 gradient:red-blue $D/in.png && convert $D/in.png "
                     "-alpha set -channel A -evaluate set 50% $D/alpha.png && " +
                     c.command + " >/dev/null 2>&1")
                .status,
            0);
  const Bytes file = ReadFileBytes(dir / "out");
  ASSERT_GT(file.size(), 16u);
  HeifShape shape;
  HeifRefusal why = HeifRefusal::kNone;
  const Bytes data = Concat({file, RandomBytes(513, 9)});
  ASSERT_TRUE(MeasureHeif(data.data(), data.size(), shape, &why)) << ::testing::PrintToString(why);
  EXPECT_EQ(shape.length, file.size());
  EXPECT_EQ(shape.kind, c.kind);
  EXPECT_EQ(shape.width, 64);
  EXPECT_EQ(shape.height, 48);
  const auto carved =
      CarvedFiles(Concat({RandomBytes(4097, 5), file, RandomBytes(99, 6)}), RuleSet::kComplete);
  ASSERT_EQ(carved.size(), 1u) << carved.size();
  EXPECT_EQ(carved[0].second, file);
  EXPECT_EQ(carved[0].first, std::string("image_000.") + FormatFacts(c.kind)->extension);
  // The dialog's rules carve none.
  EXPECT_TRUE(CarvedFiles(Concat({RandomBytes(7, 5), file}), RuleSet::kDialog).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Debian, HeifFromTools,
    ::testing::Values(
        ToolCase{"Heic", "heif-enc",
                 "heif-enc -q 50 -o $D/out.heic $D/in.png && mv $D/out.heic "
                 "$D/out",
                 IMAGE_HEIC},
        ToolCase{"HeicThumbnail", "heif-enc",
                 "heif-enc -t 16 -o $D/out.heic $D/in.png && mv $D/out.heic $D/out", IMAGE_HEIC},
        ToolCase{"HeicAlpha", "heif-enc",
                 "heif-enc -o $D/out.heic $D/alpha.png && mv $D/out.heic $D/out", IMAGE_HEIC},
        ToolCase{"Avif", "avifenc", "avifenc -s 10 $D/in.png $D/out.avif && mv $D/out.avif $D/out",
                 IMAGE_AVIF},
        ToolCase{"Avif444", "avifenc",
                 "avifenc -s 10 -y 444 $D/in.png $D/out.avif && mv $D/out.avif $D/out", IMAGE_AVIF},
        ToolCase{"AvifAlpha", "avifenc",
                 "avifenc -s 10 $D/alpha.png $D/out.avif && mv $D/out.avif $D/out", IMAGE_AVIF}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
