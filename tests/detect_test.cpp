#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "base/afx/mapped_file.h"
#include "carve/detect.h"
#include "carve/walk.h"
#include "tests/support/test_util.h"

namespace {

struct DetectCase {
  const char* name;
  Bytes bytes;
  ImageKind expected;
};

void PrintTo(const DetectCase& c, std::ostream* os) {
  *os << c.name;
}

class DetectTest : public ::testing::TestWithParam<DetectCase> {};

TEST_P(DetectTest, KindAtPosition) {
  const auto& c = GetParam();
  EXPECT_EQ(DetectImageKind(c.bytes.data(), static_cast<uint32_t>(c.bytes.size())), c.expected);
}

const Bytes kPng = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

Bytes With(Bytes b, size_t at, uint8_t v) {
  b[at] = v;
  return b;
}

INSTANTIATE_TEST_SUITE_P(
    Signatures, DetectTest,
    ::testing::Values(
        DetectCase{"jpeg_soi", {0xFF, 0xD8, 0xFF, 0x00, 0, 0, 0, 0}, IMAGE_JPEG},
        DetectCase{"jpeg_app0_any_bytes", {0xFF, 0x00, 0x00, 0xE0, 0, 0, 0, 0}, IMAGE_JPEG},
        DetectCase{"jpeg_app1_any_bytes", {0xFF, 0x12, 0x34, 0xE1, 0, 0, 0, 0}, IMAGE_JPEG},
        DetectCase{"jpeg_d8_without_ff", {0xFF, 0xD8, 0x00, 0xE2, 0, 0, 0, 0}, IMAGE_NONE},
        DetectCase{"ff_4d_is_nothing", {0xFF, 0x4D, 0, 0, 0, 0, 0, 0}, IMAGE_NONE},
        DetectCase{"bmp", {'B', 'M', 0, 0, 0, 0, 0, 0}, IMAGE_BMP},
        DetectCase{"bmp_lowercase", {'B', 'm', 0, 0, 0, 0, 0, 0}, IMAGE_NONE},
        DetectCase{"png", kPng, IMAGE_PNG},
        DetectCase{"png_byte7_differs", With(kPng, 7, 0x0B), IMAGE_NONE},
        DetectCase{"png_byte1_differs", With(kPng, 1, 'p'), IMAGE_NONE},
        DetectCase{"gif89a", {'G', 'I', 'F', '8', '9', 'a', 0, 0}, IMAGE_GIF},
        DetectCase{"gif87a", {'G', 'I', 'F', '8', '7', 'a', 0, 0}, IMAGE_GIF},
        DetectCase{"gif88a", {'G', 'I', 'F', '8', '8', 'a', 0, 0}, IMAGE_NONE},
        DetectCase{"gif89A", {'G', 'I', 'F', '8', '9', 'A', 0, 0}, IMAGE_NONE},
        DetectCase{"gif_lowercase", {'g', 'i', 'f', '8', '9', 'a', 0, 0}, IMAGE_NONE},
        DetectCase{"tiff_little_endian", {'I', 'I', 42, 0, 8, 0, 0, 0}, IMAGE_TIFF},
        DetectCase{"tiff_big_endian", {'M', 'M', 0, 42, 0, 0, 0, 8}, IMAGE_TIFF},
        DetectCase{"bigtiff_little_endian", {'I', 'I', 43, 0, 8, 0, 0, 0}, IMAGE_TIFF},
        DetectCase{"bigtiff_big_endian", {'M', 'M', 0, 43, 0, 8, 0, 0}, IMAGE_TIFF},
        DetectCase{"tiff_magic_41", {'I', 'I', 41, 0, 8, 0, 0, 0}, IMAGE_NONE},
        DetectCase{"tiff_mixed_order", {'I', 'I', 0, 42, 8, 0, 0, 0}, IMAGE_NONE},
        DetectCase{"text_mm", {'M', 'M', '-', 'D', 'D', ' ', 0, 0}, IMAGE_NONE},
        DetectCase{"heif_ftyp", {0, 0, 0, 0x18, 'f', 't', 'y', 'p'}, IMAGE_HEIC},
        DetectCase{"ftyp_box_of_64k", {0, 1, 0, 0, 'f', 't', 'y', 'p'}, IMAGE_NONE},
        DetectCase{"ftyp_misspelt", {0, 0, 0, 0x18, 'f', 't', 'y', 'q'}, IMAGE_NONE},
        DetectCase{"seven_bytes_only", {0xFF, 0xD8, 0xFF, 0xE0, 0, 0, 0}, IMAGE_NONE},
        DetectCase{"bmp_seven_bytes", {'B', 'M', 0, 0, 0, 0, 0}, IMAGE_NONE},
        DetectCase{"riff", {'R', 'I', 'F', 'F', 0x20, 0, 0, 0}, IMAGE_WEBP},
        DetectCase{"riff_lowercase", {'R', 'I', 'F', 'f', 0x20, 0, 0, 0}, IMAGE_NONE},
        DetectCase{"icon", {0, 0, 1, 0, 1, 0, 16, 16}, IMAGE_ICO},
        DetectCase{"cursor", {0, 0, 2, 0, 255, 0, 32, 32}, IMAGE_CUR},
        DetectCase{"icon_type_3", {0, 0, 3, 0, 1, 0, 16, 16}, IMAGE_NONE},
        DetectCase{"icon_no_images", {0, 0, 1, 0, 0, 0, 16, 16}, IMAGE_NONE},
        DetectCase{"icon_256_images", {0, 0, 1, 0, 0, 1, 16, 16}, IMAGE_NONE},
        DetectCase{"icon_reserved_set", {0, 1, 1, 0, 1, 0, 16, 16}, IMAGE_NONE},
        DetectCase{"icon_type_high_byte", {0, 0, 1, 1, 1, 0, 16, 16}, IMAGE_NONE},
        DetectCase{"zeros", {0, 0, 0, 0, 0, 0, 0, 0}, IMAGE_NONE},
        DetectCase{"empty", {}, IMAGE_NONE}),
    [](const auto& p) { return std::string(p.param.name); });

// The vectorised lead search must never skip a position the detector would accept, at any
// vector width.
class FindSignatureLeadTest : public ::testing::TestWithParam<int> {};

TEST_P(FindSignatureLeadTest, AgreesWithByteByByteDetection) {
  const int bits = GetParam();
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    Bytes b(static_cast<size_t>(rng() % 300));
    // Dense signature bytes and whole signatures, so every kind, every pair the search tests
    // and every tail position is exercised.
    static const uint8_t kAlphabet[] = {0xFF, 'B', 'M', 0xD8, 0xE0, 0xE1, 0x89, 'P',
                                        'G',  'I', 'R', 'F',  0x00, 0x01, 0x02};
    constexpr size_t kLetters = sizeof kAlphabet;
    static const Bytes kWhole[] = {{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A},
                                   {'G', 'I', 'F', '8', '9', 'a'},
                                   {'G', 'I', 'F', '8', '7', 'a'},
                                   {0xFF, 0xD8, 0xFF},
                                   {'R', 'I', 'F', 'F'},
                                   {0, 0, 1, 0, 3, 0},
                                   {0, 0, 2, 0, 1, 0}};
    for (size_t i = 0; i < b.size(); ++i) {
      const auto r = rng() % (kLetters + 14);
      if (r < kLetters) {
        b[i] = kAlphabet[r];
      } else if (r == kLetters) {
        const Bytes& whole = kWhole[rng() % std::size(kWhole)];
        size_t k = 0;
        for (; k < whole.size() && i + k < b.size(); ++k) b[i + k] = whole[k];
        i += k - 1;  // kept whole
      } else {
        b[i] = static_cast<uint8_t>(rng());
      }
    }
    const uint8_t* end = b.data() + b.size();
    const uint8_t* from = b.data();
    while (from < end) {
      const uint8_t* lead = FindSignatureLeadWithin(from, end, bits);
      for (const uint8_t* q = from; q < lead; ++q) {
        ASSERT_EQ(DetectImageKind(q, static_cast<uint32_t>(end - q)), IMAGE_NONE)
            << "skipped a candidate at " << (q - b.data()) << " in round " << round;
      }
      from = lead + 1;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, FindSignatureLeadTest, ::testing::Values(512, 256, 128, 0),
                         [](const auto& p) { return "Bits" + std::to_string(p.param); });

TEST(FindSignatureLead, NeverReturnsOneOfTheLastSevenPositions) {
  Bytes b(40, 0xFF);
  for (size_t i = 1; i < b.size(); i += 2) b[i] = 0xD8;  // a JPEG lead at every even position
  const uint8_t* end = b.data() + b.size();
  EXPECT_EQ(FindSignatureLead(b.data() + 32, end), b.data() + 32);
  EXPECT_EQ(FindSignatureLead(b.data() + 33, end), end);
  EXPECT_EQ(FindSignatureLead(b.data() + 39, end), end);
}

// The lead search of a walk reads a mapped file's bytes in blocks instead of touching the
// mapping: over a file of sparse and dense leads it leads to exactly the candidates the search
// in place leads to (a block's last positions are tested byte by byte, so it may also stop at a
// position no signature starts at, which the walk measures as nothing), for walks that step by
// one or jump, with two searches on one thread taking turns with its buffer, at the file's end
// and for files too short to hold a signature.
TEST(LeadSearch, ReadsAMappedFileAndFindsWhatTheSearchInPlaceFinds) {
  TempDir dir;
  std::mt19937 rng(11);
  for (const size_t size :
       {size_t{0}, size_t{5}, size_t{8}, size_t{100}, size_t{70000}, size_t{9} << 20}) {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(rng() % 251);      // few leads
    for (size_t i = 0; i < size / 4000 + 3 && size > 0; ++i) b[rng() % size] = 'B';  // some
    // A stretch where every other position starts a signature, so blocks end inside it.
    for (size_t i = size / 2; i < size / 2 + 200000 && i < size; ++i) b[i] = i % 2 ? 'M' : 'B';
    if (size >= 8) b[size - 8] = 'B';  // a lead at the last position tested
    const std::string path = dir / ("f" + std::to_string(size));
    WriteFileBytes(path, b);
    MappedFile file;
    ASSERT_TRUE(size == 0 || MapWhole(file, path));
    const uint8_t* data = file.data();
    // The first position from `from` on, before limit, that a signature starts at, or limit.
    auto candidate = [&](const std::function<uint64_t(uint64_t, uint64_t)>& next, uint64_t from,
                         uint64_t limit) {
      for (uint64_t r = next(from, limit);; r = next(r + 1, limit)) {
        if (r >= limit || DetectImageKind(data + r, static_cast<uint32_t>(std::min<uint64_t>(
                                                        size - r, 8))) != IMAGE_NONE) {
          return r;
        }
      }
    };
    auto inPlace = [&](uint64_t from, uint64_t limit) {
      if (data == nullptr) return std::min<uint64_t>(size, limit);
      const uint8_t* lead = FindSignatureLead(data + from, data + size);
      return std::min(static_cast<uint64_t>(lead - data), limit);
    };
    LeadSearch walkSearch(file.view());
    LeadSearch otherSearch(file.view());
    auto walk = [&](uint64_t from, uint64_t limit) { return walkSearch.Next(from, limit); };
    auto other = [&](uint64_t from, uint64_t limit) { return otherSearch.Next(from, limit); };
    uint64_t p = 0;
    int steps = 0;
    while (p < size) {
      const uint64_t limit = rng() % 5 == 0 ? std::min<uint64_t>(size, p + rng() % 50000) : size;
      const uint64_t expected = candidate(inPlace, p, limit);
      ASSERT_EQ(candidate(walk, p, limit), expected) << size << " from " << p << " limit " << limit;
      if (++steps % 7 == 0) {
        const uint64_t q = rng() % size;
        ASSERT_EQ(candidate(other, q, size), candidate(inPlace, q, size))
            << size << " other from " << q;
      }
      // Step by one, or (outside the dense stretch, which is walked through) jump as an
      // accepted image would.
      const bool dense = expected >= size / 2 && expected < size / 2 + 200000;
      p = expected + (!dense && rng() % 3 == 0 ? 1 + rng() % 100000 : 1);
    }
  }
}

// A walk decides what a candidate's first bytes decide from the block the search read: the
// block's bytes from the lead on, which are the file's.
TEST(LeadSearch, HoldsTheBytesOfTheBlockItRead) {
  TempDir dir;
  Bytes b = Junk(100000);
  b[77777] = 'B';
  b[77778] = 'M';
  const std::string path = dir / "f";
  WriteFileBytes(path, b);
  MappedFile file;
  ASSERT_TRUE(MapWhole(file, path));
  LeadSearch search(file.view());
  uint64_t held = 0;
  EXPECT_EQ(search.Held(0, held), nullptr);  // nothing read yet
  ASSERT_EQ(search.Next(0, b.size()), 77777u);
  const uint8_t* head = search.Held(77777, held);
  ASSERT_NE(head, nullptr);
  ASSERT_GE(held, 8u);
  ASSERT_LE(held, b.size() - 77777);
  EXPECT_EQ(Bytes(head, head + held), Bytes(b.begin() + 77777, b.begin() + 77777 + held));
  EXPECT_EQ(search.Held(77777 + held, held), nullptr);  // past the block

  LeadSearch inPlace(InputView::Memory(b.data(), b.size()));
  ASSERT_EQ(inPlace.Next(0, b.size()), 77777u);
  EXPECT_EQ(inPlace.Held(77777, held), nullptr);
}

// Bytes that are no file's are searched in place.
TEST(LeadSearch, SearchesInPlaceWhereTheBytesAreNoFiles) {
  Bytes b(100000, 0x20);
  b[77777] = 'B';
  b[77778] = 'M';
  LeadSearch search(InputView::Memory(b.data(), b.size()));
  EXPECT_EQ(search.Next(0, b.size()), 77777u);
  EXPECT_EQ(search.Next(77778, b.size()), b.size());
  EXPECT_EQ(search.Next(0, 5000), 5000u);
}

}  // namespace
