// HEIC and AVIF: lengths from the top-level boxes and item locations, the kind from the brands,
// libheif's reading from the candidate's bytes alone, video refused, the rule sets, and what an
// image holds (thumbnails, Exif) not carved again. Box structures made in code, files with
// Debian's tools where present.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "carve/carve_buffer.h"
#include "carve/heif/av1_frames.h"
#include "carve/heif/measure_heif.h"
#include "carve/measure.h"
#include "carve/run_ledger.h"
#include "output/output_folder.h"
#include "tests/support/carve_files.h"
#include "tests/support/heif_fixture.h"
#include "tests/support/png_fixture.h"
#include "tests/support/refusal_print.h"
#include "tests/support/test_util.h"
#include "tests/support/walk_reference.h"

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
        // 64-bit sizes where the walk reads the box's contents: its header is 16 bytes.
        BoxCase{"LargeMeta", {.largeMeta = true}, IMAGE_HEIC},
        BoxCase{"LargeMetaDataFirst", {.mdatFirst = true, .largeMeta = true}, IMAGE_HEIC},
        BoxCase{"LargeBoxesInMeta",
                {.ilocVersion = 1, .largeInMeta = true, .idatItem = true},
                IMAGE_HEIC},
        BoxCase{
            "AllLarge", {.largeSize = true, .largeMeta = true, .largeInMeta = true}, IMAGE_HEIC},
        // Item locations of other field sizes: 8-byte offsets and lengths, no base offset.
        BoxCase{"IlocEightByteFields",
                {.ilocOffsetBytes = 8, .ilocLengthBytes = 8, .ilocBaseBytes = 8},
                IMAGE_HEIC},
        BoxCase{"IlocNoBaseOffset", {.ilocBaseBytes = 0}, IMAGE_HEIC},
        BoxCase{"IlocVersion2NoBaseEightByteOffsets",
                {.ilocVersion = 2, .ilocOffsetBytes = 8, .ilocBaseBytes = 0, .idatItem = true},
                IMAGE_HEIC},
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

// "ftyp" boxes in front of one "meta" box of many extents: what the walk's memory keeps of the
// item locations gives each candidate exactly what it finds alone, refused or not, however far
// its items reach; and a carve over them at any cut into shards is the one-thread walk's.
TEST(Heif, SharedItemLocationsGiveWhatEachFindsAlone) {
  constexpr size_t kFtyps = 20;
  constexpr size_t kFtypBytes = 20;
  for (const bool refused : {true, false}) {
    const Bytes boxes = FtypsBeforeOneIloc(kFtyps, 70000, refused, refused ? 0 : 1000);
    const Bytes data = Concat({boxes, MakePng()});
    HeifMemo memo;
    for (size_t k = 0; k < kFtyps; ++k) {
      const uint8_t* p = data.data() + kFtypBytes * k;
      const uint64_t remaining = data.size() - kFtypBytes * k;
      HeifShape alone;
      HeifShape remembered;
      HeifRefusal whyAlone = HeifRefusal::kNone;
      HeifRefusal whyRemembered = HeifRefusal::kNone;
      const bool a = MeasureHeifStructure(p, remaining, alone, &whyAlone);
      const bool r = MeasureHeifStructure(p, remaining, remembered, &whyRemembered, &memo);
      EXPECT_EQ(a, !refused) << k;
      EXPECT_EQ(r, a) << k;
      EXPECT_EQ(whyRemembered, whyAlone) << k;
      EXPECT_EQ(remembered.length, alone.length) << k;
      // Through the data box its first extent names.
      if (a) {
        EXPECT_EQ(alone.length, boxes.size() - kFtypBytes * k) << k;
      }
    }
    std::vector<RefusedCandidate> refusals;
    const auto reference =
        ReferenceWalk(data.data(), data.size(), {}, RuleSet::kComplete, &refusals);
    ASSERT_EQ(reference.size(), 1u);
    EXPECT_EQ(reference[0].kind, IMAGE_PNG);
    EXPECT_GE(refusals.size(), kFtyps);
    for (const std::vector<uint64_t>& cuts :
         {std::vector<uint64_t>{0, 100}, std::vector<uint64_t>{0, 33, 250, 5000}}) {
      std::vector<RefusedCandidate> joined;
      EXPECT_EQ(JoinedWalk(data.data(), data.size(), cuts, {}, RuleSet::kComplete, &joined),
                reference);
      EXPECT_EQ(joined, refusals);
    }
  }
}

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

namespace {

// What an AV1 decoder would allocate: the sequence headers of AVIF's items.

// Bits written most significant first, as the AV1 syntax lists its fields.
struct Bits {
  Bytes bytes;
  int used = 8;
  void Put(uint64_t value, int count) {
    for (int i = count - 1; i >= 0; --i) {
      if (used == 8) bytes.push_back(0), used = 0;
      bytes.back() |= static_cast<uint8_t>(((value >> i) & 1) << (7 - used++));
    }
  }
};

struct SequenceHeaderCase {
  const char* name;
  bool reduced;
  bool timing;        // timing_info, with an equal picture interval
  int uvlcZeros;      // its uvlc(): this many zeros, a one, and as many bits again below 32
  bool decoderModel;  // decoder_model_info, and each operating point's parameters
  bool displayDelay;  // initial_display_delay for each operating point
  int operatingPoints;
  int widthBits;
  uint32_t width;
  uint32_t height;
};

void PrintTo(const SequenceHeaderCase& c, std::ostream* os) {
  *os << c.name;
}

// A sequence header OBU's payload, field by field.
Bytes SequenceHeader(const SequenceHeaderCase& c) {
  Bits b;
  b.Put(0, 3);  // seq_profile
  b.Put(1, 1);  // still_picture
  b.Put(c.reduced ? 1 : 0, 1);
  if (c.reduced) {
    b.Put(13, 5);  // seq_level_idx[0]
  } else {
    b.Put(c.timing ? 1 : 0, 1);
    if (c.timing) {
      b.Put(1001, 32);   // num_units_in_display_tick
      b.Put(30000, 32);  // time_scale
      b.Put(1, 1);       // equal_picture_interval
      b.Put(1, c.uvlcZeros + 1);
      if (c.uvlcZeros < 32) b.Put(0x55555555, c.uvlcZeros);
      b.Put(c.decoderModel ? 1 : 0, 1);
      if (c.decoderModel) {
        b.Put(9, 5);  // buffer_delay_length_minus_1: delays of 10 bits
        b.Put(7, 32);
        b.Put(3, 5);
        b.Put(4, 5);
      }
    }
    b.Put(c.displayDelay ? 1 : 0, 1);
    b.Put(c.operatingPoints - 1, 5);
    for (int i = 0; i < c.operatingPoints; ++i) {
      b.Put(0x101, 12);          // operating_point_idc
      b.Put(i == 0 ? 8 : 7, 5);  // seq_level_idx: above 7, a tier bit follows
      if (i == 0) b.Put(1, 1);
      if (c.decoderModel) {
        b.Put(1, 1);  // decoder_model_present_for_this_op
        b.Put(0x2aa, 10);
        b.Put(0x155, 10);
        b.Put(1, 1);
      }
      if (c.displayDelay) {
        b.Put(1, 1);
        b.Put(9, 4);
      }
    }
  }
  b.Put(c.widthBits - 1, 4);
  b.Put(c.widthBits - 1, 4);
  b.Put(c.width - 1, c.widthBits);
  b.Put(c.height - 1, c.widthBits);
  if (!c.reduced) b.Put(0, 1);  // frame_id_numbers_present_flag
  b.Put(0b011, 3);              // use_128x128_superblock, enable_filter_intra, intra edge
  if (!c.reduced) {
    // interintra, masked, warped, dual filter; order hint with jnt_comp and ref_frame_mvs;
    // screen content tools and integer mv chosen per frame; order_hint_bits_minus_1.
    b.Put(0b0000, 4);
    b.Put(0b110, 3);
    b.Put(0b11, 2);
    b.Put(6, 3);
  }
  b.Put(0b011, 3);  // enable_superres, enable_cdef, enable_restoration
  // color_config: 8 bits, not monochrome, no description, studio range, chroma position
  // unknown, no separate UV delta; then film_grain_params_present.
  b.Put(0, 1 + 1 + 1 + 1 + 2 + 1);
  b.Put(0, 1);
  b.Put(1, 1);  // trailing bits: a one, then zeros to the byte's end
  return b.bytes;
}

class Av1SequenceHeaders : public ::testing::TestWithParam<SequenceHeaderCase> {};

// Whatever precedes them, the largest frame's sizes are read; a header cut before them is
// unreadable.
TEST_P(Av1SequenceHeaders, GiveTheLargestFrame) {
  const Bytes header = SequenceHeader(GetParam());
  Av1FrameLimits limits;
  ASSERT_TRUE(ReadAv1SequenceHeader(header.data(), header.size(), limits));
  EXPECT_EQ(limits.maxWidth, GetParam().width);
  EXPECT_EQ(limits.maxHeight, GetParam().height);
  // libdav1d reads the header whole, to its trailing bits: any cut is refused.
  for (size_t keep = 0; keep < header.size(); ++keep) {
    EXPECT_FALSE(ReadAv1SequenceHeader(header.data(), keep, limits)) << keep;
  }
}

// uvlc()'s 32-zero form gives a picture interval of 2^32 ticks, which no stream may declare:
// libdav1d refuses such a header, and so its file.
TEST(Av1SequenceHeader, AnIntervalOutOfRangeIsRefused) {
  const Bytes header =
      SequenceHeader({"Interval2To32", false, true, 32, false, false, 1, 8, 200, 100});
  Av1FrameLimits limits;
  EXPECT_FALSE(ReadAv1SequenceHeader(header.data(), header.size(), limits));
}

INSTANTIATE_TEST_SUITE_P(
    Av1, Av1SequenceHeaders,
    ::testing::Values(
        SequenceHeaderCase{"ReducedStill", true, false, 0, false, false, 1, 7, 64, 48},
        SequenceHeaderCase{"Plain", false, false, 0, false, false, 1, 12, 4000, 3000},
        SequenceHeaderCase{"Timing", false, true, 0, false, false, 1, 16, 65536, 17},
        SequenceHeaderCase{"LongestInterval", false, true, 31, false, false, 1, 8, 200, 100},
        SequenceHeaderCase{"DecoderModel", false, true, 31, true, false, 2, 11, 1920, 1080},
        SequenceHeaderCase{"DisplayDelay", false, false, 0, false, true, 3, 9, 300, 511},
        SequenceHeaderCase{"Everything", false, true, 2, true, true, 32, 15, 20000, 12345}),
    [](const auto& tested) { return std::string(tested.param.name); });

// An OBU: header (type, a size field), leb128 size, payload.
Bytes Obu(int type, const Bytes& payload) {
  Bytes obu{static_cast<uint8_t>(type << 3 | 2)};
  size_t size = payload.size();
  do {
    obu.push_back(static_cast<uint8_t>((size & 0x7f) | (size > 0x7f ? 0x80 : 0)));
    size >>= 7;
  } while (size != 0);
  return Concat({obu, payload});
}

Bytes Be(uint64_t value, int bytes) {
  Bytes b;
  for (int i = bytes - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return b;
}

Bytes Box(const char* type, const Bytes& payload) {
  return Concat({Be(payload.size() + 8, 4), Bytes(type, type + 4), payload});
}

Bytes FullBox(const char* type, uint8_t version, const Bytes& payload) {
  return Box(type, Concat({{version, 0, 0, 0}, payload}));
}

struct Av1ItemRecipe {
  const char* itemType = "av01";
  Bytes configObus = {};  // behind "av1C"'s four bytes
  Bytes data = {};        // the item's OBUs
  bool inIdat = false;
  bool withExtents = true;
  uint32_t width = 64;
  uint32_t height = 48;
  uint64_t dataShift = 0;  // moves the item's extent on, past its bytes
};

// ftyp, meta (hdlr, iinf, iloc, iprp) and mdat with one item: the boxes CheckAv1Frames reads.
Bytes Av1File(const Av1ItemRecipe& r) {
  const Bytes ftyp = Box("ftyp", Concat({Bytes{'a', 'v', 'i', 'f'}, Be(0, 4),
                                         Bytes{'m', 'i', 'f', '1', 'a', 'v', 'i', 'f'}}));
  const Bytes hdlr =
      FullBox("hdlr", 0, Concat({Be(0, 4), Bytes{'p', 'i', 'c', 't'}, Bytes(13, 0)}));
  const Bytes infe =
      FullBox("infe", 2, Concat({Be(1, 2), Be(0, 2), Bytes(r.itemType, r.itemType + 4), Bytes{0}}));
  const Bytes iinf = FullBox("iinf", 0, Concat({Be(1, 2), infe}));
  Bytes properties = Concat({FullBox("ispe", 0, Concat({Be(r.width, 4), Be(r.height, 4)})),
                             Box("av1C", Concat({Bytes{0x81, 0x00, 0x0c, 0x00}, r.configObus}))});
  if (!r.withExtents) properties = Box("av1C", Bytes{0x81, 0x00, 0x0c, 0x00});
  const Bytes ipco = Box("ipco", properties);
  const Bytes ipma =
      FullBox("ipma", 0,
              Concat({Be(1, 4), Be(1, 2), r.withExtents ? Bytes{2, 0x81, 0x82} : Bytes{1, 0x81}}));
  const Bytes iprp = Box("iprp", Concat({ipco, ipma}));
  const Bytes idat = r.inIdat ? Box("idat", r.data) : Bytes{};
  // iloc version 1 (construction methods), offsets and lengths of 4 bytes, no base offset.
  const auto iloc = [&](uint64_t offset) {
    return FullBox("iloc", 1,
                   Concat({Bytes{0x44, 0x00}, Be(1, 2), Be(1, 2), Be(r.inIdat ? 1 : 0, 2), Be(0, 2),
                           Be(1, 2), Be(offset, 4), Be(r.data.size(), 4)}));
  };
  const auto meta = [&](uint64_t offset) {
    return FullBox("meta", 0, Concat({hdlr, iinf, iloc(offset), iprp, idat}));
  };
  const uint64_t mdatData = ftyp.size() + meta(0).size() + 8;
  const uint64_t offset = r.inIdat ? 0 : mdatData;
  return Concat({ftyp, meta(offset + r.dataShift), Box("mdat", r.inIdat ? Bytes{} : r.data)});
}

Bytes StillHeader(uint32_t width, uint32_t height) {
  return SequenceHeader({"", true, false, 0, false, false, 1, 16, width, height});
}

struct Av1FileCase {
  const char* name;
  Av1ItemRecipe recipe;
  Av1FrameCheck expected;
};

void PrintTo(const Av1FileCase& c, std::ostream* os) {
  *os << c.name;
}

class Av1Files : public ::testing::TestWithParam<Av1FileCase> {};

// Every sequence header an AV1 item's decoder would be given, in its configuration or its data,
// fits the item's declared size; what cannot be read is said so.
TEST_P(Av1Files, FramesCheckedAgainstTheDeclaredSize) {
  const Bytes file = Av1File(GetParam().recipe);
  EXPECT_EQ(CheckAv1Frames(file.data(), file.size()), GetParam().expected);
}

const Bytes kTemporalDelimiter = Obu(2, {});
const Bytes kFrame = Obu(6, Junk(40));

INSTANTIATE_TEST_SUITE_P(
    Av1, Av1Files,
    ::testing::Values(
        Av1FileCase{"FitsExactly",
                    {.data = Concat({kTemporalDelimiter, Obu(1, StillHeader(64, 48)), kFrame})},
                    Av1FrameCheck::kWithin},
        Av1FileCase{"Smaller", {.data = Obu(1, StillHeader(63, 1))}, Av1FrameCheck::kWithin},
        Av1FileCase{"WiderInData",
                    {.data = Concat({kTemporalDelimiter, Obu(1, StillHeader(65, 48)), kFrame})},
                    Av1FrameCheck::kBeyondSize},
        Av1FileCase{
            "TallerInData", {.data = Obu(1, StillHeader(64, 49))}, Av1FrameCheck::kBeyondSize},
        Av1FileCase{
            "HugeInConfiguration",
            {.configObus = Obu(1, StillHeader(14069, 6699)), .data = Obu(1, StillHeader(64, 48))},
            Av1FrameCheck::kBeyondSize},
        Av1FileCase{
            "SecondHeaderHuge",
            {.data = Concat({Obu(1, StillHeader(64, 48)), kFrame, Obu(1, StillHeader(64, 4800))})},
            Av1FrameCheck::kBeyondSize},
        Av1FileCase{"HugeInIdat",
                    {.data = Obu(1, StillHeader(6400, 48)), .inIdat = true},
                    Av1FrameCheck::kBeyondSize},
        Av1FileCase{"FitsInIdat",
                    {.data = Obu(1, StillHeader(64, 48)), .inIdat = true},
                    Av1FrameCheck::kWithin},
        Av1FileCase{"NotAv1",
                    {.itemType = "hvc1", .data = Obu(1, StillHeader(6400, 4800))},
                    Av1FrameCheck::kWithin},
        Av1FileCase{"NoDeclaredSize",
                    {.data = Obu(1, StillHeader(64, 48)), .withExtents = false},
                    Av1FrameCheck::kUnreadable},
        Av1FileCase{"HeaderCut",
                    {.data = Obu(1, Head(StillHeader(64, 48), 3))},
                    Av1FrameCheck::kUnreadable},
        Av1FileCase{"ObuPastTheItem",
                    {.data = Head(Obu(1, StillHeader(64, 48)), 5)},
                    Av1FrameCheck::kUnreadable},
        Av1FileCase{"ItemPastTheFile",
                    {.data = Obu(1, StillHeader(64, 48)), .dataShift = 3},
                    Av1FrameCheck::kUnreadable}),
    [](const auto& tested) { return std::string(tested.param.name); });

// Files avifenc wrote fit; the same file declaring half its size does not.
TEST(Av1Frames, RealFilesFitAndAShrunkenSizeDoesNot) {
  Bytes avif = ReadFileBytes(std::string(PICSIFTER_SOURCE_DIR) +
                             "/fuzz/corpus/fuzz_measure_heif/alpha.avif");
  ASSERT_EQ(CheckAv1Frames(avif.data(), avif.size()), Av1FrameCheck::kWithin);
  // Both items (colour and alpha) share one "ispe" of 64 × 48.
  const std::string ispe = "ispe";
  const auto at = std::search(avif.begin(), avif.end(), ispe.begin(), ispe.end());
  ASSERT_NE(at, avif.end());
  const size_t width = static_cast<size_t>(at - avif.begin()) + 8;
  ASSERT_EQ(avif[width + 3], 64);
  avif[width + 3] = 32;
  EXPECT_EQ(CheckAv1Frames(avif.data(), avif.size()), Av1FrameCheck::kBeyondSize);
}

}  // namespace
