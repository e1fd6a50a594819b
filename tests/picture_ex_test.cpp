/*
 * Tests CPictureEx::MeasureGif, which walks a GIF's blocks from its header and reports whether the
 * bytes are accepted as a picture, how many bytes they span, how many frames they hold and, on
 * refusal, a reason. Each GifCase is built with GifBuilder and may pass fewer bytes than were
 * built. A single Verdict test checks all outputs, then repeats the measurement on an object that
 * has remembered earlier walks over the same bytes. Separate tests cover ReadGifScreenSize, null
 * data and the reuse of one CPictureEx across candidates.
 */
#include <gtest/gtest.h>

#include "carve/gif/picture_ex.h"
#include "tests/support/gif_fixtures.h"
#include "tests/support/refusal_print.h"

namespace {

// Sentinels written into the outputs before a call, so rows that expect no write can tell an
// untouched output from a zero.
constexpr uint32_t kUntouchedLength = 0xDEAD;
constexpr int32_t kUntouchedFrames = -7;

// One row of the Verdict table: the input, how much of it is passed in, and the expected verdict,
// length, frame count and reason.
struct GifCase {
  std::string name;
  Bytes bytes;
  int64_t available;  // -1: the size of bytes
  bool accepted;
  uint32_t length;
  int32_t frames;
  GifRefusal why = GifRefusal::kNone;  // what a refused one failed
};

void PrintTo(const GifCase& c, std::ostream* os) {
  *os << c.name;
}

class MeasureGifTest : public ::testing::TestWithParam<GifCase> {};

TEST_P(MeasureGifTest, Verdict) {
  const GifCase& c = GetParam();
  // A negative available means the whole buffer; a smaller value simulates a cut file while the
  // bytes past the cut still exist in memory.
  const auto available = static_cast<uint32_t>(c.available < 0 ? c.bytes.size() : c.available);
  uint32_t length = kUntouchedLength;
  int32_t frames = kUntouchedFrames;
  // Rows must keep why and accepted consistent: kNone exactly when the row is accepted.
  ASSERT_EQ(c.why == GifRefusal::kNone, c.accepted) << "a refused row names its reason";
  // why is preset to a value other than the expected one (kVersion for accepted rows, kNone for
  // refused ones), so the check below passes only if MeasureGif writes the reason itself.
  GifRefusal why = c.accepted ? GifRefusal::kVersion : GifRefusal::kNone;
  CPictureEx picture;
  EXPECT_EQ(picture.MeasureGif(c.bytes.data(), available, length, frames, &why), c.accepted);
  EXPECT_EQ(length, c.length);
  EXPECT_EQ(frames, c.frames);
  EXPECT_EQ(why, c.why);
  // Where earlier walks over the same bytes are remembered, the same reason.
  CPictureEx remembering;
  remembering.RememberWalks(c.bytes.data(), c.bytes.data() + available, 16, 16);
  // Measures from offsets 1, 8, 15 and every seventh byte after, so the object has walked many
  // suffixes of the same bytes before the measurement from offset 0, whose reason must not change.
  for (uint32_t at = 1; at < available; at += 7) {
    uint32_t l = 0;
    int32_t f = 0;
    remembering.MeasureGif(c.bytes.data() + at, available - at, l, f);
  }
  // Preset opposite to the first result, again so that the comparison proves a write.
  GifRefusal again = why == GifRefusal::kNone ? GifRefusal::kVersion : GifRefusal::kNone;
  uint32_t l = 0;
  int32_t f = 0;
  remembering.MeasureGif(c.bytes.data(), available, l, f, &again);
  EXPECT_EQ(again, c.why);
}

// A single image ends at its trailer. The length counts the trailer byte, and the GIF89a-like
// bytes after it are not read, so they do not extend the picture.
GifCase SingleImageFollowedByOtherBytes() {
  GifBuilder g;
  g.GraphicControl().Image();
  const size_t trailer = g.size();
  g.Trailer().Raw({'G', 'I', 'F', '8', '9', 'a', 0x2C, 0x21});
  return {"single_image_then_other_bytes",    g.bytes(), -1, true,
          static_cast<uint32_t>(trailer + 1), 1};
}

GifCase Animated() {
  GifBuilder g("89a", 7);
  g.Application().GraphicControl().Image(300, 2);
  g.Comment("between frames").GraphicControl().Image(10).GraphicControl().Image(600).Trailer();
  return {"animated_app_ext_comment", g.bytes(), -1, true, static_cast<uint32_t>(g.size()), 3};
}

GifCase Gif87aWithoutExtensions() {
  GifBuilder g("87a", 0);
  g.Image(5).Image(5).Trailer();
  return {"gif87a_two_images", g.bytes(), -1, true, static_cast<uint32_t>(g.size()), 2};
}

// The third image is cut by the end of the bytes: only whole images count, and the length
// ends one byte into its separator.
GifCase LastImageCutOff() {
  GifBuilder g;
  g.GraphicControl().Image().GraphicControl().Image().GraphicControl();
  const size_t separator = g.size();
  g.Image(500).Trailer();
  return {"last_image_cut_off",
          g.bytes(),
          static_cast<int64_t>(separator + 200),
          true,
          static_cast<uint32_t>(separator + 1),
          2};
}

// The same kind of cut with no whole image before it: nothing counts, so the file is refused as
// truncated, yet length still reports where the walk stopped.
GifCase OnlyImageCutOff() {
  GifBuilder g;
  g.GraphicControl();
  const size_t separator = g.size();
  g.Image(500).Trailer();
  return {"only_image_cut_off",
          g.bytes(),
          static_cast<int64_t>(separator + 100),
          false,
          static_cast<uint32_t>(separator + 1),
          0,
          GifRefusal::kTruncated};
}

// Without a trailer, the walk stops at the end of the available bytes and keeps the frame it
// found.
GifCase NoTrailerEndsAtEnd() {
  GifBuilder g;
  g.GraphicControl().Image();
  return {"no_trailer_ends_at_end", g.bytes(), -1, true, static_cast<uint32_t>(g.size()), 1};
}

// A zero byte where a block introducer belongs ends the walk after an image; the length includes
// the zero, and the 0x3B and the bytes after it are not reached.
GifCase NoTrailerThenZero() {
  GifBuilder g;
  g.GraphicControl().Image();
  const size_t zero = g.size();
  g.Raw({0, 0x3B, 7, 7});
  return {"no_trailer_then_zero", g.bytes(), -1, true, static_cast<uint32_t>(zero + 1), 1};
}

// A trailer before any image is refused with kTrailerFirst; a graphic control extension alone does
// not count as a frame.
GifCase GraphicControlThenTrailer() {
  GifBuilder g;
  g.GraphicControl();
  const size_t trailer = g.size();
  g.Trailer();
  return {
      "graphic_control_then_trailer", g.bytes(), -1, false, static_cast<uint32_t>(trailer + 1), 0,
      GifRefusal::kTrailerFirst};
}

// Any number of extensions without a picture still reach the trailer as kTrailerFirst.
GifCase ExtensionsOnly() {
  GifBuilder g;
  g.Application().Comment("no picture here").GraphicControl().Comment("x").GraphicControl();
  const size_t trailer = g.size();
  g.Trailer();
  return {"extensions_only",        g.bytes(), -1, false, static_cast<uint32_t>(trailer + 1), 0,
          GifRefusal::kTrailerFirst};
}

// An extension with an unrecognised label after an image ends the walk at its introducer, so the
// length is unknown + 1 and the later image is not counted, leaving one frame.
GifCase UnknownLabel(uint8_t label) {
  GifBuilder g;
  g.GraphicControl().Image();
  const size_t unknown = g.size();
  g.Raw({0x21, label, 3, 1, 2, 3, 0}).GraphicControl().Image().Trailer();
  return {"unknown_label_" + std::to_string(label), g.bytes(), -1, true,
          static_cast<uint32_t>(unknown + 1),       1};
}

// A plain text extension counts as a frame like an image does, so one plain text plus one image
// gives 2.
GifCase PlainTextIsAGraphic() {
  GifBuilder g;
  g.GraphicControl().PlainText("hello").Comment("c").Image().Trailer();
  return {"plain_text_counts", g.bytes(), -1, true, static_cast<uint32_t>(g.size()), 2};
}

// Plain text alone is enough for acceptance, with one frame.
GifCase PlainTextAlone() {
  GifBuilder g;
  g.PlainText("just text").Trailer();
  return {"plain_text_alone", g.bytes(), -1, true, static_cast<uint32_t>(g.size()), 1};
}

// Two graphic control extensions before one image still give one frame; the comment and the
// application extension between them are passed over.
GifCase SecondGraphicControlSkipped() {
  GifBuilder g;
  g.GraphicControl().Comment("c").GraphicControl().Application().Image().Trailer();
  return {"second_graphic_control", g.bytes(), -1, true, static_cast<uint32_t>(g.size()), 1};
}

// The comment's chain runs past the available bytes: the comment cannot be passed.
GifCase ChainTerminatorOutside() {
  GifBuilder g;
  g.GraphicControl().Image();
  const size_t comment = g.size();
  g.Comment(std::string(300, 'z')).Trailer();
  // available ends two bytes short of the built data, so the chain's end lies outside the bytes
  // given and the length stops at comment + 1.
  return {"chain_terminator_outside",         g.bytes(), static_cast<int64_t>(g.size() - 2), true,
          static_cast<uint32_t>(comment + 1), 1};
}

// Sub-block sizes that point exactly to the last byte, which is not a terminator.
GifCase ChainLastByteNotZero() {
  GifBuilder g;
  g.Image();
  const size_t comment = g.size();
  // Introducer, comment label and a 2-byte sub-block 'a', 'b', then a size byte of 1 with nothing
  // after it, so the chain would need one more block and a terminator.
  g.Raw({0x21, 0xFE, 2, 'a', 'b', 1});
  return {"chain_last_byte_not_zero", g.bytes(), -1, true, static_cast<uint32_t>(comment + 1), 1};
}

GifCase ChainEndsOnLastByte() {
  GifBuilder g;
  // The same chain ending on a zero terminator in the last byte: the comment is passed, and the
  // length covers every byte even without a trailer.
  g.Image().Raw({0x21, 0xFE, 2, 'a', 'b', 0});
  return {"chain_ends_on_last_byte", g.bytes(), -1, true, static_cast<uint32_t>(g.size()), 1};
}

GifCase ImageDescriptorCut() {
  GifBuilder g;
  g.GraphicControl().Image();
  const size_t cut = g.size();
  g.Raw({0x2C, 0, 0, 0, 0, 1, 0, 1});  // 8 of the 10 descriptor bytes
  return {"image_descriptor_cut", g.bytes(), -1, true, static_cast<uint32_t>(cut + 1), 1};
}

// The local colour table is skipped whole: its bytes are never read as sub-blocks.
GifCase LocalColourTable() {
  GifBuilder g;
  g.Image(20, 7).Image(20, 0).Trailer();
  return {"local_colour_tables", g.bytes(), -1, true, static_cast<uint32_t>(g.size()), 2};
}

GifCase GlobalTableLongerThanData() {
  Bytes b = GifBuilder("89a").bytes();
  // 0x87 sets the global table flag and a size field of 7, so the table holds 2^(7+1) = 256
  // entries of 3 bytes; 40 bytes fall far short, and the refused length is the 40 given.
  b[10] = 0x87;  // a 768-byte table that is not there
  b.resize(40, 0x2C);
  return {"global_table_past_end", b, -1, false, 40, 0, GifRefusal::kTruncated};
}

GifCase IntroducerInLastByte() {
  GifBuilder g;
  g.Image();
  const size_t last = g.size();
  // A lone extension introducer as the last byte after an image: the walk stops there, the length
  // counts it, and the earlier frame keeps the file accepted.
  g.Raw({0x21});
  return {"introducer_in_last_byte", g.bytes(), -1, true, static_cast<uint32_t>(last + 1), 1};
}

GifCase GraphicControlCut() {
  GifBuilder g;
  g.Image();
  const size_t gce = g.size();
  g.Raw({0x21, 0xF9, 4, 0, 0, 0, 0});  // one byte short
  return {"graphic_control_cut", g.bytes(), -1, true, static_cast<uint32_t>(gce + 1), 1};
}

// Overwrites the first six bytes of a valid GIF89a. Accepted rows expect the full length and one
// frame; refused ones expect length and frames untouched and the reason kVersion.
GifCase Header(const std::string& name, const std::string& six, bool accepted) {
  Bytes b = GifBuilder("89a").GraphicControl().Image().Trailer().bytes();
  std::copy(six.begin(), six.end(), b.begin());
  const auto size = static_cast<uint32_t>(b.size());
  return {name,
          b,
          -1,
          accepted,
          accepted ? size : kUntouchedLength,
          accepted ? 1 : kUntouchedFrames,
          accepted ? GifRefusal::kNone : GifRefusal::kVersion};
}

// Six header bytes plus the seven-byte logical screen descriptor make 13; at 12 the screen is
// short and neither length nor frames is written.
GifCase TwelveBytes() {
  return {"twelve_bytes",   GifBuilder().Image().bytes(), 12, false, kUntouchedLength,
          kUntouchedFrames, GifRefusal::kShortScreen};
}

// At exactly 13 bytes the screen is whole but no block follows, so the walk ends with no frame:
// refused as truncated, with length 13.
GifCase ThirteenBytes() {
  return {"thirteen_bytes", GifBuilder().Image().bytes(), 13, false, 13, 0, GifRefusal::kTruncated};
}

// An unknown extension label before any image is refused with kUnknownBlock, unlike UnknownLabel,
// where an earlier frame keeps the file.
GifCase UnknownBlockFirst() {
  GifBuilder g;
  const size_t unknown = g.size();
  g.Raw({0x21, 0x02, 1, 0, 0}).Image().Trailer();
  return {"unknown_block_first",    g.bytes(), -1, false, static_cast<uint32_t>(unknown + 1), 0,
          GifRefusal::kUnknownBlock};
}

// A zero byte where a block belongs, before any image, is also kUnknownBlock.
GifCase ZeroWhereABlockBelongs() {
  GifBuilder g;
  g.GraphicControl();
  const size_t zero = g.size();
  g.Raw({0}).Image().Trailer();
  return {"zero_where_a_block_belongs", g.bytes(), -1, false, static_cast<uint32_t>(zero + 1), 0,
          GifRefusal::kUnknownBlock};
}

// A lone introducer at the end with no frame yet is refused as truncated, not as an unknown block.
GifCase IntroducerAloneAtTheEnd() {
  GifBuilder g;
  g.Comment("c");
  const size_t last = g.size();
  g.Raw({0x21});
  return {"introducer_alone_at_the_end", g.bytes(), -1, false, static_cast<uint32_t>(last + 1), 0,
          GifRefusal::kTruncated};
}

// available ends 20 bytes into a 40-character comment, before the image: refused as truncated,
// with the length one byte into the comment.
GifCase CommentCutBeforeAnyImage() {
  GifBuilder g;
  g.GraphicControl();
  const size_t comment = g.size();
  g.Comment(std::string(40, 'c')).Image().Trailer();
  return {"comment_cut_before_any_image",
          g.bytes(),
          static_cast<int64_t>(comment + 20),
          false,
          static_cast<uint32_t>(comment + 1),
          0,
          GifRefusal::kTruncated};
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, MeasureGifTest,
    ::testing::Values(SingleImageFollowedByOtherBytes(), Animated(), Gif87aWithoutExtensions(),
                      LastImageCutOff(), OnlyImageCutOff(), NoTrailerEndsAtEnd(),
                      NoTrailerThenZero(), GraphicControlThenTrailer(), ExtensionsOnly(),
                      UnknownLabel(0x02), UnknownLabel(0x00), PlainTextIsAGraphic(),
                      PlainTextAlone(), SecondGraphicControlSkipped(), ChainTerminatorOutside(),
                      ChainLastByteNotZero(), ChainEndsOnLastByte(), ImageDescriptorCut(),
                      LocalColourTable(), GlobalTableLongerThanData(), IntroducerInLastByte(),
                      GraphicControlCut(), TwelveBytes(), ThirteenBytes(), UnknownBlockFirst(),
                      ZeroWhereABlockBelongs(), IntroducerAloneAtTheEnd(),
                      CommentCutBeforeAnyImage()),
    [](const auto& p) { return p.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Headers, MeasureGifTest,
    ::testing::Values(Header("gif89a", "GIF89a", true), Header("gif87a", "GIF87a", true),
                      Header("gif88a", "GIF88a", false), Header("lowercase", "gif89a", false),
                      Header("gif89b", "GIF89b", false), Header("gif8_9a", "GIF8 a", false)),
    [](const auto& p) { return p.param.name; });

// The logical screen's size, read only where the GIF's length holds it.
TEST(ReadGifScreenSize, FromTheScreenDescriptor) {
  // Bytes 6 to 9 hold width and height little-endian: 0x012C = 300 and 0xFFFF = 65535.
  Bytes gif = MakeGif();
  gif[6] = 0x2C;
  gif[7] = 0x01;
  gif[8] = 0xFF;
  gif[9] = 0xFF;
  int32_t width = -1;
  int32_t height = -1;
  ReadGifScreenSize(gif.data(), gif.size(), width, height);
  EXPECT_EQ(width, 300);
  EXPECT_EQ(height, 65535);
  // Nine bytes miss the height's high byte, so both sizes come back 0 rather than half-read; ten
  // bytes are the fewest that hold both.
  ReadGifScreenSize(gif.data(), 9, width, height);
  EXPECT_EQ(width, 0);
  EXPECT_EQ(height, 0);
  ReadGifScreenSize(gif.data(), 10, width, height);
  EXPECT_EQ(width, 300);
  EXPECT_EQ(height, 65535);
}

TEST(MeasureGif, NullDataIsRefusedUntouched) {
  CPictureEx picture;
  uint32_t length = kUntouchedLength;
  int32_t frames = kUntouchedFrames;
  // Null data is refused before either output is written.
  EXPECT_FALSE(picture.MeasureGif(nullptr, 100, length, frames));
  EXPECT_EQ(length, kUntouchedLength);
  EXPECT_EQ(frames, kUntouchedFrames);
}

// One object measures candidate after candidate; nothing of one measurement leaks into the next.
TEST(MeasureGif, OneObjectServesManyCandidates) {
  const Bytes big =
      GifBuilder("89a", 7).Application().GraphicControl().Image(900).Trailer().bytes();
  const Bytes small = MakeGif(3);
  const Bytes refused = GifBuilder().Comment("nothing").Trailer().bytes();
  CPictureEx shared;
  // big and small each appear twice with refused between them, so any state left by a longer or a
  // refused walk would show as a mismatch with the fresh object.
  for (const Bytes* b : {&big, &refused, &small, &big, &small}) {
    uint32_t sharedLength = 0, freshLength = 0;
    int32_t sharedFrames = 0, freshFrames = 0;
    CPictureEx fresh;
    const auto n = static_cast<uint32_t>(b->size());
    EXPECT_EQ(shared.MeasureGif(b->data(), n, sharedLength, sharedFrames),
              fresh.MeasureGif(b->data(), n, freshLength, freshFrames));
    EXPECT_EQ(sharedLength, freshLength);
    EXPECT_EQ(sharedFrames, freshFrames);
  }
}

}  // namespace
