/*
 * Builds GIF byte streams for tests in three ways. GifBuilder appends a header, a screen
 * descriptor and then blocks, in call order, to one growing buffer, so size() before a call gives
 * that block's offset. EncodeGif drives giflib to write a decodable image into a vector through a
 * write callback. Two further functions lay out repeated headers over sub-block chains or comment
 * runs. Builder methods return *this so calls chain, and only Trailer ends the stream, as MakeGif
 * does; image data is arithmetic filler, never real LZW output.
 */
#include "tests/support/gif_fixtures.h"

#include <gif_lib.h>

#include <algorithm>
#include <iterator>
#include <vector>

namespace {

// A negative tableBits gives 0 (no table); otherwise the high bit is set and only the low three
// bits are kept, so 2 gives 0x82 and 9 gives 0x81.
uint8_t TableBitsField(int tableBits) {
  return tableBits < 0 ? 0 : static_cast<uint8_t>(0x80 | (tableBits & 7));
}

void AppendTable(Bytes& b, int tableBits) {
  if (tableBits < 0) return;
  // Three bytes an entry times 2^(tableBits+1) entries: tableBits 2 gives 3 << 3 = 24 bytes for 8
  // entries; the bytes i * 37 wrap modulo 256.
  const size_t n = size_t{3} << (tableBits + 1);
  for (size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(i * 37));
}

// Byte i is seed + 13i + 1 modulo 256, so seed 0 starts 1, 14, 27.
Bytes Filler(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13 + 1);
  return b;
}

}  // namespace

// The screen descriptor repeats the image size 4 by 3 as little-endian 16-bit values; the optional
// global table follows it directly.
GifBuilder::GifBuilder(const char* version, int tableBits) {
  const std::string header = std::string("GIF") + version;
  m_bytes.assign(header.begin(), header.end());
  const uint8_t screen[] = {4, 0, 3, 0, TableBitsField(tableBits), 0, 0};
  m_bytes.insert(m_bytes.end(), std::begin(screen), std::end(screen));
  AppendTable(m_bytes, tableBits);
}

// Splits data into length-prefixed pieces of at most 255 bytes plus a zero terminator: 600 bytes
// become 255, 255 and 90, then 0; empty data writes only the terminator.
void GifBuilder::SubBlocks(const Bytes& data) {
  for (size_t at = 0; at < data.size(); at += 255) {
    const size_t n = std::min<size_t>(255, data.size() - at);
    m_bytes.push_back(static_cast<uint8_t>(n));
    m_bytes.insert(m_bytes.end(), data.begin() + static_cast<long>(at),
                   data.begin() + static_cast<long>(at + n));
  }
  m_bytes.push_back(0);
}

GifBuilder& GifBuilder::GraphicControl() {
  m_bytes.insert(m_bytes.end(), {0x21, 0xF9, 4, 0x04, 10, 0, 0, 0});
  return *this;
}

// Only the 11 identifier characters are copied, not kId's terminating NUL.
GifBuilder& GifBuilder::Application(size_t payload) {
  static const char kId[] = "NETSCAPE2.0";
  m_bytes.insert(m_bytes.end(), {0x21, 0xFF, 11});
  m_bytes.insert(m_bytes.end(), kId, kId + 11);
  SubBlocks(Filler(payload, 1));
  return *this;
}

GifBuilder& GifBuilder::Comment(const std::string& text) {
  m_bytes.insert(m_bytes.end(), {0x21, 0xFE});
  SubBlocks(Bytes(text.begin(), text.end()));
  return *this;
}

GifBuilder& GifBuilder::PlainText(const std::string& text) {
  // The 12 after the two introducer bytes counts the twelve fixed bytes that follow it, before the
  // text's sub-blocks.
  m_bytes.insert(m_bytes.end(), {0x21, 0x01, 12, 0, 0, 0, 0, 40, 0, 8, 0, 8, 8, 1, 0});
  SubBlocks(Bytes(text.begin(), text.end()));
  return *this;
}

GifBuilder& GifBuilder::Image(size_t dataBytes, int tableBits) {
  m_bytes.insert(m_bytes.end(), {0x2C, 0, 0, 0, 0, 4, 0, 3, 0, TableBitsField(tableBits)});
  AppendTable(m_bytes, tableBits);
  m_bytes.push_back(2);  // LZW minimum code size
  // The filler's seed is the buffer size modulo 256, so images whose data begins at different
  // offsets tend to get different bytes.
  SubBlocks(Filler(dataBytes, static_cast<uint8_t>(m_bytes.size())));
  return *this;
}

GifBuilder& GifBuilder::Trailer() {
  m_bytes.push_back(0x3B);
  return *this;
}

GifBuilder& GifBuilder::Raw(const Bytes& bytes) {
  m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
  return *this;
}

Bytes EncodeGif(int width, int height, bool interlaced, bool transparent) {
  Bytes out;
  int error = 0;
  // The capture-less lambda appends through UserData, which is &out, and returns n to report every
  // byte written; if opening fails, out is returned empty.
  GifFileType* gif = EGifOpen(
      &out,
      [](GifFileType* g, const GifByteType* data, int n) {
        auto* bytes = static_cast<Bytes*>(g->UserData);
        bytes->insert(bytes->end(), data, data + n);
        return n;
      },
      &error);
  if (gif == nullptr) return out;
  const GifColorType colors[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
  ColorMapObject* map = GifMakeMapObject(4, colors);
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, width, height, 2, 0, map);
  if (transparent) {
    // Per the header's promise, colour 3 is the transparent one; this block precedes the image
    // descriptor.
    const GifByteType control[4] = {1, 0, 0, 3};
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, control);
  }
  EGifPutImageDesc(gif, 0, 0, width, height, interlaced, nullptr);
  std::vector<GifPixelType> row(static_cast<size_t>(width));
  // giflib takes an interlaced image's rows in the file's order.
  std::vector<int> order;
  // Pass starts and steps of the interlace order; for height 10 the rows go 0, 8, 4, 2, 6, 1, 3,
  // 5, 7, 9.
  const int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
  for (int pass = 0; pass < (interlaced ? 4 : 1); ++pass) {
    for (int y = interlaced ? start[pass] : 0; y < height; y += interlaced ? step[pass] : 1) {
      order.push_back(y);
    }
  }
  for (const int y : order) {
    // Colour is (x/4 + y/4) % 4, 4-by-4 tiles stepping diagonally; it uses the real row y, so
    // interlaced and plain files decode to the same picture.
    for (int x = 0; x < width; ++x) row[x] = static_cast<GifPixelType>((x / 4 + y / 4) % 4);
    EGifPutLine(gif, row.data(), width);
  }
  EGifCloseFile(gif, &error);
  GifFreeMapObject(map);
  return out;
}

Bytes MakeGif(size_t dataBytes) {
  return GifBuilder().GraphicControl().Image(dataBytes).Trailer().bytes();
}

Bytes HeadersBeforeEndlessChains(size_t headers, size_t fillerBytes, uint8_t fillerByte) {
  constexpr size_t kPeriod = 256;
  // Within each 256-byte period, offsets 0 to 127 carry the chains and the header sits at 128.
  constexpr size_t kHeaderAt = 128;  // chains 0 to 127 of each period never touch a header
  constexpr size_t kChains = 128;
  static const uint8_t kHeader[] = {'G', 'I', 'F', '8', '9', 'a', 1, 1, 1, 1, 1, 1, 1, 0x21, 0xFE};
  Bytes b(headers * kPeriod, 0xFF);
  for (size_t k = 0; k < headers; ++k) {
    const size_t at = k * kPeriod + kHeaderAt;
    std::copy(std::begin(kHeader), std::end(kHeader), b.begin() + static_cast<long>(at));
    // The comment's first sub-block ends at chain k % 128 of the next period.
    const size_t chainStart = at + sizeof kHeader;
    const size_t target = (k + 1) * kPeriod + k % kChains;
    // The sub-block's length byte is set so the next length byte falls on target: for k = 0, at
    // 128, chainStart 143, target 256, length 256 - 143 - 1 = 112; the largest, 112 + 127 = 239,
    // still fits a byte.
    b[chainStart] = static_cast<uint8_t>(target - chainStart - 1);
  }
  // The 0xFF background makes every chain step 256 bytes, staying on its offset; the last headers'
  // chains run on into this filler.
  b.resize(b.size() + fillerBytes, fillerByte);
  return b;
}

Bytes HeadersBeforeCommentRun(size_t headers, size_t runBytes) {
  // 0x21 0xFE, one sub-block of 18 bytes, the terminator: 22 bytes. The header starts at 3; its
  // 6-byte colour table (flag and size 0 at 13) ends with the terminator, so its first block is
  // the next comment.
  constexpr size_t kUnit = 22;
  static const uint8_t kWithHeader[kUnit] = {0x21, 0xFE, 18,   'G', 'I', 'F', '8', '9', 'a', 1, 0,
                                             1,    0,    0x80, 0,   0,   7,   7,   7,   7,   7, 0};
  // A plain unit has the same framing as kWithHeader, with 18 'x' bytes as its sub-block.
  Bytes plain(kUnit, 'x');
  plain[0] = 0x21;
  plain[1] = 0xFE;
  plain[2] = 18;
  plain[kUnit - 1] = 0;
  Bytes b;
  for (size_t k = 0; k < headers; ++k)
    b.insert(b.end(), std::begin(kWithHeader), std::end(kWithHeader));
  // runBytes is rounded up to whole 22-byte units: 50 gives three units (66 bytes), 0 gives none.
  for (size_t done = 0; done < runBytes; done += kUnit)
    b.insert(b.end(), plain.begin(), plain.end());
  b.push_back(0);  // no block starts with 0: the walk stops here
  return b;
}
