// The fast PNG path only ever accepts what libpng's verification accepts, and it does accept
// the common PNG.
#include "carve/png/fast_verify_png.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>

#include "carve/png/verify_png.h"
#include "tests/support/png_fixture.h"
#include "tests/support/test_util.h"

namespace {

struct FastCase {
  const char* name;
  PngShape shape;
  bool fast;  // taken by the fast path
};

void PrintTo(const FastCase& c, std::ostream* os) {
  *os << c.name;
}

class FastPngTest : public ::testing::TestWithParam<FastCase> {};

uint32_t Be32(const Bytes& b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

void PutBe32(Bytes& b, size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) b[at + k] = static_cast<uint8_t>(v >> (24 - 8 * k));
}

// The CRC of the chunk holding byte `at` in its type or data made right again, so that a change
// there reaches the checks behind the checksum.
void FixCrcAround(Bytes& png, size_t at) {
  for (size_t chunk = 8; chunk + 12 <= png.size();) {
    const uint32_t length = Be32(png, chunk);
    if (length > png.size() - chunk - 12) return;
    if (at < chunk + 12 + length) {
      if (at >= chunk + 4 && at < chunk + 8 + length) {
        PutBe32(png, chunk + 8 + length,
                static_cast<uint32_t>(crc32(0, png.data() + chunk + 4, length + 4)));
      }
      return;
    }
    chunk += 12 + length;
  }
}

TEST_P(FastPngTest, AcceptsOnlyWhatLibpngAccepts) {
  const Bytes png = MakePng(GetParam().shape);
  EXPECT_EQ(FastAcceptPng(png.data(), png.size()), GetParam().fast);
  EXPECT_EQ(VerifyPngBytes(png.data(), png.size()),
            VerifyPngBytesWithLibpng(png.data(), png.size()));
  // Damaged anywhere, it is never accepted on the fast path where libpng would refuse.
  for (size_t at = 8; at < png.size(); at += std::max<size_t>(1, png.size() / 97)) {
    for (const int flip : {0x01, 0x80}) {
      Bytes bad = png;
      bad[at] = static_cast<uint8_t>(bad[at] ^ flip);
      FixCrcAround(bad, at);
      if (FastAcceptPng(bad.data(), bad.size())) {
        EXPECT_EQ(VerifyPngBytesWithLibpng(bad.data(), bad.size()), 0) << "byte " << at;
      }
    }
    const Bytes cut = Head(png, at);
    EXPECT_FALSE(FastAcceptPng(cut.data(), cut.size())) << "cut at " << at;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, FastPngTest,
    ::testing::Values(
        FastCase{"Rgb8", {.colorType = 2}, true},
        FastCase{"Rgb16", {.colorType = 2, .bitDepth = 16}, true},
        FastCase{"RgbAlpha8", {.colorType = 6}, true},
        FastCase{"RgbAlpha16Noise", {.colorType = 6, .bitDepth = 16, .noise = 5}, true},
        FastCase{"Palette1", {.colorType = 3, .bitDepth = 1}, true},
        FastCase{"Palette4Trns", {.colorType = 3, .bitDepth = 4, .transparency = true}, true},
        FastCase{"Palette8Wide", {.width = 300, .height = 7, .colorType = 3}, true},
        FastCase{"RgbTrns", {.colorType = 2, .transparency = true}, true},
        FastCase{"InterlacedGoesToLibpng", {.colorType = 2, .interlaced = true}, false},
        FastCase{"GreyGoesToLibpng", {.colorType = 0}, false},
        FastCase{"GreyAlphaGoesToLibpng", {.colorType = 4}, false}),
    [](const auto& p) { return std::string(p.param.name); });

// A PNG assembled from its parts, every chunk's checksum and the zlib stream intact: what each
// case changes is the one thing wrong with it.
struct PngParts {
  uint32_t width = 5;
  uint32_t height = 4;
  uint8_t depth = 8;
  uint8_t colorType = 2;
  uint32_t paletteEntries = 0;  // PLTE (colour type 3)
  Bytes trns = {};              // tRNS data; empty: none
  bool trnsAfterIdat = false;
  uint8_t filter = 0;    // of the second row; the others use filter 0
  int rawDelta = 0;      // bytes added to (or taken off) the inflated image data
  size_t idatSplit = 0;  // non-zero: the stream in IDAT chunks of this many bytes
};

Bytes BuildPng(const PngParts& p) {
  const uint32_t channels = p.colorType == 2 ? 3 : p.colorType == 6 ? 4 : 1;
  const size_t row = 1 + (size_t{p.width} * channels * p.depth + 7) / 8;
  Bytes raw(row * p.height);
  for (size_t i = 0; i < raw.size(); ++i) {
    raw[i] = i % row == 0 ? 0 : static_cast<uint8_t>(i * 7 % (p.colorType == 3 ? 2 : 251));
  }
  if (p.height > 1) raw[row] = p.filter;
  if (p.rawDelta < 0) raw.resize(raw.size() - static_cast<size_t>(-p.rawDelta));
  raw.insert(raw.end(), static_cast<size_t>(std::max(p.rawDelta, 0)), 0);
  uLongf packed = compressBound(static_cast<uLong>(raw.size()));
  Bytes stream(packed);
  EXPECT_EQ(compress2(stream.data(), &packed, raw.data(), static_cast<uLong>(raw.size()), 9), Z_OK);
  stream.resize(packed);

  Bytes ihdr(13, 0);
  PutBe32(ihdr, 0, p.width);
  PutBe32(ihdr, 4, p.height);
  ihdr[8] = p.depth;
  ihdr[9] = p.colorType;
  Bytes png = Concat({Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}, PngChunk("IHDR", ihdr)});
  if (p.paletteEntries > 0) {
    Bytes palette(p.paletteEntries * 3);
    for (size_t i = 0; i < palette.size(); ++i) palette[i] = static_cast<uint8_t>(i * 37);
    png = Concat({png, PngChunk("PLTE", palette)});
  }
  if (!p.trns.empty() && !p.trnsAfterIdat) png = Concat({png, PngChunk("tRNS", p.trns)});
  const size_t piece = p.idatSplit > 0 ? p.idatSplit : stream.size();
  for (size_t at = 0; at < stream.size(); at += piece) {
    const size_t n = std::min(piece, stream.size() - at);
    png = Concat({png, PngChunk("IDAT", Bytes(stream.begin() + at, stream.begin() + at + n))});
  }
  if (!p.trns.empty() && p.trnsAfterIdat) png = Concat({png, PngChunk("tRNS", p.trns)});
  return Concat({png, PngChunk("IEND", {})});
}

struct PartsCase {
  const char* name;
  PngParts parts;
  bool fast;
};

void PrintTo(const PartsCase& c, std::ostream* os) {
  *os << c.name;
}

class FastPngPartsTest : public ::testing::TestWithParam<PartsCase> {};

bool Plain(const Bytes& png);

TEST_P(FastPngPartsTest, TakesThePlainOnesAndLeavesEachFaultToLibpng) {
  const Bytes png = BuildPng(GetParam().parts);
  EXPECT_EQ(FastAcceptPng(png.data(), png.size()), GetParam().fast);
  if (GetParam().fast) {
    EXPECT_EQ(VerifyPngBytesWithLibpng(png.data(), png.size()), 0);
  }
  // The machine's PNGs are held to this test's own reading of what the fast path takes.
  EXPECT_EQ(Plain(png), GetParam().fast);
}

INSTANTIATE_TEST_SUITE_P(
    Parts, FastPngPartsTest,
    ::testing::Values(
        PartsCase{"Plain", {}, true},
        PartsCase{"PlainPaletteWithTrns",
                  {.depth = 2, .colorType = 3, .paletteEntries = 4, .trns = {0, 128}},
                  true},
        PartsCase{"IdatSplitAcrossChunks", {.idatSplit = 5}, true},
        PartsCase{"Filter4", {.filter = 4}, true}, PartsCase{"Filter5", {.filter = 5}, false},
        PartsCase{"Filter255", {.filter = 255}, false},
        PartsCase{"ImageDataOneByteShort", {.rawDelta = -1}, false},
        PartsCase{"ImageDataOneByteLong", {.rawDelta = 1}, false},
        PartsCase{"TrnsAfterIdat", {.trns = {0, 1, 0, 2, 0, 3}, .trnsAfterIdat = true}, false},
        PartsCase{
            "PaletteFullForItsDepth", {.depth = 2, .colorType = 3, .paletteEntries = 4}, true},
        PartsCase{"PaletteTooLargeForItsDepth",
                  {.depth = 2, .colorType = 3, .paletteEntries = 5},
                  false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(FastPng, ChunksItCannotJudgeGoToLibpng) {
  const Bytes png = MakePng();
  const size_t iend = InFrontOfIend(png);
  const Bytes text = InsertChunk(png, 33, PngChunk("tEXt", {'a', 0, 'b'}));
  EXPECT_TRUE(FastAcceptPng(text.data(), text.size()));  // an ancillary chunk is passed over
  const Bytes unknown = InsertChunk(png, iend, PngChunk("zzZZ", Bytes(8, 0)));
  EXPECT_TRUE(FastAcceptPng(unknown.data(), unknown.size()));  // so is one libpng does not know
  for (const char* type : {"acTL", "fcTL", "ZZzz"}) {  // animation; an unknown critical chunk
    const Bytes odd = InsertChunk(png, iend, PngChunk(type, Bytes(8, 0)));
    EXPECT_FALSE(FastAcceptPng(odd.data(), odd.size())) << type;
  }
  // Image data behind the stream's end, and a second run of image data after another chunk.
  const Bytes extra = InsertChunk(png, iend, PngChunk("IDAT", Bytes(4, 0)));
  EXPECT_FALSE(FastAcceptPng(extra.data(), extra.size()));
  const Bytes split = InsertChunk(InsertChunk(png, iend, PngChunk("IDAT", {})), iend,
                                  PngChunk("tIME", Bytes(7, 1)));
  EXPECT_FALSE(FastAcceptPng(split.data(), split.size()));
}

// Whether png is of the plain kind the fast path says it takes: RGB, RGB with alpha or palette,
// not interlaced, every checksum right, no chunk but IHDR, PLTE (no more entries than the depth
// can index), one run of IDAT, IEND and ancillary ones other than animation (tRNS before the
// image data), and image data that inflates to exactly its rows, each with a filter type 0 to 4.
bool Plain(const Bytes& png) {
  if (png.size() < 8 + 25) return false;
  uint32_t width = 0, height = 0;
  uint8_t depth = 0, colorType = 0;
  Bytes stream;
  bool idatDone = false;
  size_t ancillary = 0;
  for (size_t at = 8;;) {
    if (png.size() - at < 12) return false;
    const uint32_t length = Be32(png, at);
    if (length > png.size() - at - 12) return false;
    const std::string type(png.begin() + at + 4, png.begin() + at + 8);
    const uint8_t* body = png.data() + at + 8;
    if (Be32(png, at + 8 + length) != crc32(0, png.data() + at + 4, length + 4)) return false;
    if (!stream.empty() && type != "IDAT") idatDone = true;
    if (at == 8) {
      if (type != "IHDR" || length != 13) return false;
      width = Be32(png, at + 8);
      height = Be32(png, at + 12);
      depth = body[8];
      colorType = body[9];
      const bool depthFits =
          colorType == 3 ? depth <= 8 && (depth & (depth - 1)) == 0
                         : (colorType == 2 || colorType == 6) && (depth == 8 || depth == 16);
      if (body[10] != 0 || body[11] != 0 || body[12] != 0 || !depthFits) return false;
    } else if (type == "PLTE") {
      if (colorType != 3 || length == 0 || length % 3 != 0 || length / 3 > (1u << depth)) {
        return false;
      }
    } else if (type == "IDAT") {
      if (idatDone) return false;
      stream.insert(stream.end(), body, body + length);
    } else if (type == "IEND") {
      if (at + 12 != png.size()) return false;
      break;
    } else if (type == "tRNS") {
      if (!stream.empty()) return false;
    } else if (type == "acTL" || type == "fcTL" || type == "fdAT" || ++ancillary > 500 ||
               (type[0] & 0x20) == 0 || length > kPngMaxChunkBytes) {
      return false;
    }
    at += 12 + length;
  }
  const uint64_t channels = colorType == 2 ? 3 : colorType == 6 ? 4 : 1;
  const uint64_t row = 1 + (uint64_t{width} * channels * depth + 7) / 8;
  if (row * height > (uint64_t{16} << 20)) return false;
  Bytes raw(row * height + 1);  // one spare byte shows data beyond the rows
  z_stream z{};
  if (stream.empty() || inflateInit(&z) != Z_OK) return false;
  z.next_in = stream.data();
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = raw.data();
  z.avail_out = static_cast<uInt>(raw.size());
  const bool exact = inflate(&z, Z_FINISH) == Z_STREAM_END && z.avail_in == 0 && z.avail_out == 1;
  inflateEnd(&z);
  if (!exact) return false;
  for (uint64_t at = 0; at < row * height; at += row) {
    if (raw[at] > 4) return false;
  }
  return true;
}

// Every PNG on this machine: the fast path never accepts one that libpng refuses, and takes
// every plain one that libpng keeps.
TEST(FastPng, AgreesWithLibpngOnThePngsOfThisMachine) {
  const std::vector<std::string> files = FilesUnder("/usr/share", {".png"});
  size_t fast = 0;
  for (const std::string& path : files) {
    const Bytes png = ReadFileBytes(path);
    if (FastAcceptPng(png.data(), png.size())) {
      ++fast;
      EXPECT_EQ(VerifyPngBytesWithLibpng(png.data(), png.size()), 0) << path;
    } else if (Plain(png)) {
      EXPECT_NE(VerifyPngBytesWithLibpng(png.data(), png.size()), 0)
          << path << " is plain, yet left to libpng";
    }
  }
  if (files.empty()) GTEST_SKIP() << "no PNG under /usr/share";
  RecordProperty("pngs", static_cast<int>(files.size()));
  RecordProperty("fast", static_cast<int>(fast));
}

}  // namespace
