#include "tests/support/crafted_inputs.h"

#include <algorithm>
#include <string>

#include "tests/support/png_fixture.h"

namespace {

void Append(Bytes& out, const std::string& text) {
  out.insert(out.end(), text.begin(), text.end());
}

void AppendLe32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void PutBe32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Bits least significant first, as VP8L reads them.
class BitWriter {
 public:
  void Put(uint32_t value, int bits) {
    for (int i = 0; i < bits; ++i) {
      if (m_nBit == 0) m_bytes.push_back(0);
      m_bytes.back() |= static_cast<uint8_t>(((value >> i) & 1u) << m_nBit);
      m_nBit = (m_nBit + 1) % 8;
    }
  }
  const Bytes& bytes() const { return m_bytes; }

 private:
  Bytes m_bytes;
  int m_nBit = 0;
};

}  // namespace

Bytes ChainedWebps(size_t bytes, bool extended) {
  // A link's head: a RIFF header and the first chunk (a VP8X of 10 bytes, or a VP8L whose 5
  // bytes hold its header alone). Links follow each other inside JUNK chunks: extended, a JUNK
  // holds the next link's whole head, so the next link's walk joins behind it; else it holds
  // the next RIFF header alone, and the next link's VP8L is the next chunk of every walk.
  Bytes chunk;
  if (extended) {
    Append(chunk, "VP8X");
    AppendLe32(chunk, 10);
    chunk.insert(chunk.end(), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0});  // no flags, a 1 x 1 canvas
  } else {
    Append(chunk, "VP8L");
    AppendLe32(chunk, 5);
    chunk.insert(chunk.end(), {0x2f, 0, 0, 0, 0, 0});  // 1 x 1, then nothing; a pad byte
  }
  Bytes riff;
  Append(riff, "RIFF");
  AppendLe32(riff, 0);  // set below
  Append(riff, "WEBP");
  const size_t link = riff.size() + chunk.size() + 8;
  const size_t links = std::max<size_t>(bytes / link, 2);
  Bytes out;
  for (size_t k = 0; k < links; ++k) {
    if (extended) {
      if (k > 0) {
        Append(out, "JUNK");
        AppendLe32(out, static_cast<uint32_t>(riff.size() + chunk.size()));
      }
      out.insert(out.end(), riff.begin(), riff.end());
      out.insert(out.end(), chunk.begin(), chunk.end());
    } else {
      out.insert(out.end(), riff.begin(), riff.end());
      out.insert(out.end(), chunk.begin(), chunk.end());
      if (k + 1 < links) {
        Append(out, "JUNK");
        AppendLe32(out, static_cast<uint32_t>(riff.size()));
      }
    }
  }
  // Every RIFF size runs to the end.
  for (size_t at = 0; at + 12 <= out.size(); ++at) {
    if (std::equal(out.begin() + at, out.begin() + at + 4, "RIFF") &&
        std::equal(out.begin() + at + 8, out.begin() + at + 12, "WEBP")) {
      PutLe32(out, at + 4, static_cast<uint32_t>(out.size() - at - 8));
    }
  }
  return out;
}

Bytes TinyWebp(uint32_t width, uint32_t height, uint32_t argb) {
  BitWriter bits;
  bits.Put(0x2f, 8);
  bits.Put(width - 1, 14);
  bits.Put(height - 1, 14);
  bits.Put(1, 1);  // alpha used
  bits.Put(0, 3);  // version
  bits.Put(0, 1);  // no transform
  bits.Put(0, 1);  // no colour cache
  bits.Put(0, 1);  // one prefix code group
  // Green, red, blue, alpha: a simple code of one 8-bit symbol; distance: of symbol 0.
  for (const int shift : {8, 16, 0, 24}) {
    bits.Put(1, 1);
    bits.Put(0, 1);
    bits.Put(1, 1);
    bits.Put((argb >> shift) & 0xFF, 8);
  }
  bits.Put(1, 1);
  bits.Put(0, 1);
  bits.Put(0, 1);
  bits.Put(0, 1);
  Bytes payload = bits.bytes();
  if (payload.size() % 2 != 0) payload.push_back(0);
  Bytes out;
  Append(out, "RIFF");
  AppendLe32(out, static_cast<uint32_t>(4 + 8 + payload.size()));
  Append(out, "WEBPVP8L");
  AppendLe32(out, static_cast<uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes RepeatedHugeWebps(size_t bytes) {
  Bytes out;
  for (uint32_t k = 0; out.size() < bytes; ++k) {
    const Bytes one = TinyWebp(8192, 8192, 0xFF000000u | (k * 2654435761u >> 8));
    out.insert(out.end(), one.begin(), one.end());
  }
  return out;
}

Bytes BackToBackRleBmps(size_t bytes, bool fourBits) {
  Bytes header(54, 0);
  header[0] = 'B';
  header[1] = 'M';
  PutLe32(header, 2, 0);    // no declared size
  PutLe32(header, 10, 54);  // the pixel data: the next header
  PutLe32(header, 14, 40);
  PutLe32(header, 18, 16);
  PutLe32(header, 22, 16);
  PutLe16(header, 26, 1);
  PutLe16(header, 28, fourBits ? 4 : 8);
  PutLe32(header, 30, fourBits ? 2 : 1);
  Bytes out;
  while (out.size() < bytes) out.insert(out.end(), header.begin(), header.end());
  return out;
}

Bytes BlackPng(uint32_t width, uint32_t height) {
  Bytes ihdr(13, 0);
  PutBe32(ihdr, 0, width);
  PutBe32(ihdr, 4, height);
  ihdr[8] = 8;  // bits
  ihdr[9] = 2;  // RGB
  const Bytes raw(size_t{height} * (1 + size_t{width} * 3), 0);
  const Bytes signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  return Concat({signature, PngChunk("IHDR", ihdr), PngChunk("IDAT", Deflate(raw, 15)),
                 PngChunk("IEND", {})});
}

Bytes IconsNamingOnePng(size_t directories, const Bytes& png) {
  constexpr size_t kDirectory = 38;
  const size_t zeros = directories * kDirectory;
  const size_t pngAt = zeros + 40;
  Bytes out(pngAt, 0);
  for (size_t k = 0; k < directories; ++k) {
    const size_t at = k * kDirectory;
    PutLe16(out, at + 2, 1);  // an icon
    PutLe16(out, at + 4, 2);
    // Entry 1: the PNG, 256 x 256 as its size field says, 32 bits; entry 2: the zeros.
    PutLe16(out, at + 6 + 4, 1);
    PutLe16(out, at + 6 + 6, 32);
    PutLe32(out, at + 6 + 8, static_cast<uint32_t>(png.size()));
    PutLe32(out, at + 6 + 12, static_cast<uint32_t>(pngAt - at));
    PutLe16(out, at + 22 + 4, 1);
    PutLe16(out, at + 22 + 6, 32);
    PutLe32(out, at + 22 + 8, 40);
    PutLe32(out, at + 22 + 12, static_cast<uint32_t>(zeros - at));
  }
  out.insert(out.end(), png.begin(), png.end());
  return out;
}
