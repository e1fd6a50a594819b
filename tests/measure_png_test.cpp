/*
 * Checks MeasurePng, which looks for an IEND chunk type and reads the four bytes in front of it as
 * that chunk's length. It returns a pointer just past the chunk's CRC, or null with a PngRefusal
 * giving the reason. A parameter table feeds each case to the free function and to a fresh
 * PngEndFinder, and the two must agree on both the pointer and the refusal. Random byte mixes then
 * query one PngEndFinder forward and in random order, checking each answer against a fresh search,
 * since the finder keeps state between calls. ReadPngSize is tested on its own.
 */
#include <gtest/gtest.h>

#include <random>

#include "carve/png/measure_png.h"
#include "tests/support/png_fixture.h"
#include "tests/support/refusal_print.h"
#include "tests/support/test_util.h"

namespace {

// The eight signature bytes a PNG starts with, put in front of hand-made chunks so the cases read
// like the start of a PNG.
const Bytes kSignature = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// A chunk type "IEND" with the given value in the length field in front of it.
Bytes Iend(uint32_t length) {
  // Big-endian, as PNG stores chunk lengths: Iend(10) gives 00 00 00 0A then the four type
  // letters, eight bytes in all.
  return {static_cast<uint8_t>(length >> 24),
          static_cast<uint8_t>(length >> 16),
          static_cast<uint8_t>(length >> 8),
          static_cast<uint8_t>(length),
          'I',
          'E',
          'N',
          'D'};
}

// Table sentinels: kNull stands for an expected null result, and kWhole for an available count
// equal to the copy's size.
constexpr int64_t kNull = -1;
constexpr int32_t kWhole = -1;

struct MeasureCase {
  const char* name;
  Bytes bytes;
  int32_t available;  // kWhole: the size of bytes
  int64_t end;        // offset of the result, or kNull
  PngRefusal why;     // kNone exactly when there is a result
};

void PrintTo(const MeasureCase& c, std::ostream* os) {
  *os << c.name;
}

class MeasurePngTest : public ::testing::TestWithParam<MeasureCase> {};

TEST_P(MeasurePngTest, End) {
  const auto& c = GetParam();
  // An exact-size copy, so that a read outside the bytes is caught under the sanitizers.
  const Bytes bytes = c.bytes;
  const int32_t available =
      c.available == kWhole ? static_cast<int32_t>(bytes.size()) : c.available;
  // Seeded with a refusal the search never gives, so a path that returns without setting why fails
  // the comparison below.
  PngRefusal why = PngRefusal::kColourType;  // never the search's answer
  const uint8_t* end = MeasurePng(bytes.data(), available, &why);
  EXPECT_EQ(why, c.why);
  if (c.end == kNull) {
    EXPECT_EQ(end, nullptr);
  } else {
    // ASSERT rather than EXPECT, so the pointer difference is never taken from null.
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(end - bytes.data(), c.end);
  }
  // A fresh finder must give the same pointer and the same refusal as the free function on every
  // case.
  PngEndFinder finder;
  PngRefusal finderWhy = PngRefusal::kColourType;
  EXPECT_EQ(finder.MeasurePng(bytes.data(), available, &finderWhy), end);
  EXPECT_EQ(finderWhy, c.why);
}

const Bytes kPng = MakePng();
// A second PNG of another shape, so the back-to-back case can tell whether the end found is the
// first one's.
const Bytes kOther = MakePng(PngShape{9, 2, 6, 16, true, false});

// Worked ends: iend_with_whole_crc is 8 signature + 16 junk + 8 chunk head + 4 CRC = 36;
// stray_iend_small_length is 8 + 8 + 2 data + 4 CRC = 22 of its 31 bytes;
// length_reaches_exactly_the_end needs 8 + 8 + 10 + 4 = 30, all 30 given, so a length of 11 goes
// one byte past. An IEND filling the last four bytes counts as no end, not as a cut one; a huge
// length before the first IEND refuses even with a whole PNG behind it.
INSTANTIATE_TEST_SUITE_P(
    Cases, MeasurePngTest,
    ::testing::Values(
        MeasureCase{"png_then_junk", Concat({kPng, Junk(50)}), kWhole,
                    static_cast<int64_t>(kPng.size()), PngRefusal::kNone},
        MeasureCase{"png_alone", kPng, kWhole, static_cast<int64_t>(kPng.size()),
                    PngRefusal::kNone},
        MeasureCase{"two_back_to_back_stop_at_first", Concat({kPng, kOther}), kWhole,
                    static_cast<int64_t>(kPng.size()), PngRefusal::kNone},
        MeasureCase{"crc_cut_by_one_byte", Bytes(kPng.begin(), kPng.end() - 1), kWhole, kNull,
                    PngRefusal::kEndPastBytes},
        MeasureCase{"iend_only_in_last_four_bytes", Concat({kSignature, Junk(16), Iend(0)}), kWhole,
                    kNull, PngRefusal::kNoEnd},
        MeasureCase{"iend_with_crc_cut_off", Concat({kSignature, Junk(16), Iend(0), {0, 0, 0}}),
                    kWhole, kNull, PngRefusal::kEndPastBytes},
        MeasureCase{"iend_with_whole_crc", Concat({kSignature, Junk(16), Iend(0), {0, 0, 0, 0}}),
                    kWhole, 36, PngRefusal::kNone},
        MeasureCase{"no_iend", Concat({kSignature, Junk(200)}), kWhole, kNull, PngRefusal::kNoEnd},
        MeasureCase{"stray_iend_small_length", Concat({kSignature, Iend(2), Junk(6), Junk(9)}),
                    kWhole, 8 + 8 + 2 + 4, PngRefusal::kNone},
        MeasureCase{"length_reaches_exactly_the_end", Concat({kSignature, Iend(10), Junk(14)}),
                    kWhole, 30, PngRefusal::kNone},
        MeasureCase{"length_one_past_the_end", Concat({kSignature, Iend(11), Junk(14)}), kWhole,
                    kNull, PngRefusal::kEndPastBytes},
        MeasureCase{"stray_iend_large_length_ends_the_search",
                    Concat({kSignature, Junk(3), {'a', 'b', 'c', 'd', 'I', 'E', 'N', 'D'}, kPng}),
                    kWhole, kNull, PngRefusal::kEndPastBytes},
        MeasureCase{"largest_length", Concat({kSignature, Iend(0xFFFFFFFF), Junk(40)}), kWhole,
                    kNull, PngRefusal::kEndPastBytes},
        MeasureCase{"iend_right_behind_signature_reads_signature_as_length",
                    Concat({kSignature, {'I', 'E', 'N', 'D'}, Junk(40)}), kWhole, kNull,
                    PngRefusal::kEndPastBytes},
        MeasureCase{"available_shorter_than_buffer_hides_iend", Concat({kPng, Junk(10)}),
                    static_cast<int32_t>(kPng.size()) - 5, kNull, PngRefusal::kNoEnd},
        MeasureCase{"available_ends_right_behind_crc", Concat({kPng, Junk(10)}),
                    static_cast<int32_t>(kPng.size()), static_cast<int64_t>(kPng.size()),
                    PngRefusal::kNone},
        MeasureCase{"available_four", kPng, 4, kNull, PngRefusal::kNoEnd},
        MeasureCase{"available_zero", kPng, 0, kNull, PngRefusal::kNoEnd},
        MeasureCase{"available_negative", kPng, -3, kNull, PngRefusal::kNoEnd}),
    [](const auto& p) { return std::string(p.param.name); });

// IHDR's width and height, read only where the PNG's length holds them.
TEST(ReadPngSize, FromIhdrInsideTheLength) {
  const Bytes png = MakePng(PngShape{300, 7, 2, 8, false, false});
  int32_t width = -1;
  int32_t height = -1;
  ReadPngSize(png.data(), png.size(), width, height);
  EXPECT_EQ(width, 300);
  EXPECT_EQ(height, 7);
  // The top bit is dropped: a stored size never reads as negative.
  const Bytes high = WithDeclaredSize(png, 0x80000101u, 0xFFFFFFFFu);
  // 0x80000101 with the top bit dropped leaves 0x101, that is 257, and 0xFFFFFFFF leaves
  // 0x7FFFFFFF.
  ReadPngSize(high.data(), high.size(), width, height);
  EXPECT_EQ(width, 0x101);
  EXPECT_EQ(height, 0x7FFFFFFF);
  // A length of 23 does not hold the height's last byte: nothing is read.
  const Bytes cut = Head(png, 23);
  // Signature 8 + length 4 + type 4 + width 4 + height 4 makes 24 bytes, so 23 is one short; both
  // outputs are then set to 0 rather than left at 0x101 and 0x7FFFFFFF.
  ReadPngSize(cut.data(), cut.size(), width, height);
  EXPECT_EQ(width, 0);
  EXPECT_EQ(height, 0);
  // 24 bytes is the exact fit and reads both values again.
  const Bytes just = Head(png, 24);
  ReadPngSize(just.data(), just.size(), width, height);
  EXPECT_EQ(width, 300);
  EXPECT_EQ(height, 7);
}

// The remembered search must answer exactly as a fresh one, whatever the buffer holds and in
// whatever order it is asked.
Bytes RandomPngish(std::mt19937& rng) {
  // Values 4 and 5 both fall to the default, so random bytes come twice as often as each other
  // kind of part.
  std::uniform_int_distribution<int> pick(0, 5);
  std::uniform_int_distribution<int> byte(0, 255);
  Bytes b;
  // Zero parts is possible and gives an empty buffer.
  const int parts = std::uniform_int_distribution<int>(0, 40)(rng);
  for (int i = 0; i < parts; ++i) {
    switch (pick(rng)) {
      case 0:
        b.insert(b.end(), kSignature.begin(), kSignature.end());
        break;
      case 1: {
        // Lengths 0 to 23, small enough that some of these chunks end inside the buffer.
        const Bytes iend = Iend(static_cast<uint32_t>(byte(rng) % 24));
        b.insert(b.end(), iend.begin(), iend.end());
        break;
      }
      case 2: {
        // Lengths from 0x7F000000 up, past any buffer built here, so the search stops with the end
        // past the bytes.
        const Bytes iend = Iend(0x7F000000u + static_cast<uint32_t>(byte(rng)));
        b.insert(b.end(), iend.begin(), iend.end());
        break;
      }
      case 3:
        b.insert(b.end(), {'I', 'E', 'N'});  // a partial match
        break;
      default:
        // Zero to eleven random bytes.
        for (int k = byte(rng) % 12; k > 0; --k) b.push_back(static_cast<uint8_t>(byte(rng)));
        break;
    }
  }
  return b;
}

TEST(PngEndFinder, AnswersAsAFreshSearchWalkingForward) {
  // A fixed seed, so a failing round and offset can be replayed.
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    const Bytes b = RandomPngish(rng);
    const auto size = static_cast<int32_t>(b.size());
    // A window narrower than the rest of the buffer too, as for buffers past 2 GiB.
    const int32_t window = std::uniform_int_distribution<int32_t>(1, size + 1)(rng);
    PngEndFinder whole;
    PngEndFinder narrow;
    // Steps of one byte, except that every third round steps 1 to 5 bytes, so the finder also sees
    // jumps forward.
    for (int32_t i = 0; i < size; i += 1 + (round % 3 == 0 ? static_cast<int32_t>(rng() % 5) : 0)) {
      const uint8_t* p = b.data() + i;
      // Each start is a new query on the same buffer, so the finder's remembered state must never
      // carry a stale answer to a later start.
      ASSERT_EQ(whole.MeasurePng(p, size - i), MeasurePng(p, size - i)) << round << " at " << i;
      const int32_t limited = std::min(size - i, window);
      ASSERT_EQ(narrow.MeasurePng(p, limited), MeasurePng(p, limited)) << round << " at " << i;
    }
  }
}

TEST(PngEndFinder, AnswersAsAFreshSearchInAnyOrder) {
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    const Bytes b = RandomPngish(rng);
    // An empty buffer is skipped, since the modulo by size below would divide by zero.
    if (b.empty()) continue;
    const auto size = static_cast<int32_t>(b.size());
    PngEndFinder finder;
    for (int k = 0; k < 60; ++k) {
      const auto i = static_cast<int32_t>(rng() % static_cast<uint32_t>(size));
      // From 0 up to all bytes left after i, so zero-length queries are asked too.
      const auto available = static_cast<int32_t>(rng() % static_cast<uint32_t>(size - i + 1));
      ASSERT_EQ(finder.MeasurePng(b.data() + i, available), MeasurePng(b.data() + i, available))
          << round << " at " << i << " with " << available;
    }
  }
}

}  // namespace
