/*
 * Builds bitmap files byte by byte from a BmpShape and reads them back with a decoder of its own,
 * so tests can check carved bitmaps against known samples. BmpSample fixes each pixel's value from
 * its position alone. PixelData lays those values out as padded rows or run-length codes in stored
 * order, or embeds a JPEG or PNG in their place. MakeBmpOf wraps that data in the file and info
 * headers, masks, palette, optional profile and padding. DecodeBmp reverses the layout, checking
 * every read against the buffer, and returns samples top row first.
 */
#include "tests/support/bmp_fixture.h"

#include <algorithm>
#include <cstdlib>

#include "tests/support/jpeg_fixture.h"
#include "tests/support/png_fixture.h"

namespace {

// Header sizes treated as OS/2 layouts; 12 is also the core header that MakeBmpOf writes with
// 16-bit fields. EveryBmpVariant gives these no 64-bit depth and no bit-field compressions.
bool IsOs2(uint32_t headerSize) {
  return headerSize == 12 || headerSize == 16 || headerSize == 64;
}

// Only a 40-byte header keeps its masks outside itself: 12 bytes for three masks, or 16 for four.
// Larger headers hold the masks inside, so nothing is added behind them.
uint32_t MaskBytesBehindHeader(const BmpShape& s) {
  if (s.headerSize != 40) return 0;
  if (s.compression == kBiBitFields) return 12;
  if (s.compression == kBiAlphaBitFields) return 16;
  return 0;
}

// Depths 1 to 8 carry palette indices; 0 (JPEG and PNG) and deeper depths carry direct values.
bool Indexed(uint16_t bits) {
  return bits != 0 && bits <= 8;
}

uint32_t PaletteEntries(const BmpShape& s) {
  if (!Indexed(s.bits)) return 0;
  // A zero colorsUsed means a full palette: 8 bits give 256 entries, 4 bits give 16.
  return s.colorsUsed != 0 ? s.colorsUsed : 1u << s.bits;
}

uint64_t Stride(int32_t width, uint16_t bits) {
  // Rows are padded to whole 4-byte words: width 7 at 24 bits is 168 bits, rounded up to 192 bits,
  // so 24 bytes.
  return (uint64_t(width) * bits + 31) / 32 * 4;
}

// Packs samples of bits each into a row, most significant first (as bitmaps store them).
void PutSample(Bytes& row, int x, uint16_t bits, uint64_t v) {
  // Below 8 bits the first pixel takes the top bits: at 4 bits pixel 0 shifts by 4 and pixel 1 by
  // 0; at 1 bit pixel 3 shifts by 4. The row must start zeroed, because bits are ORed in.
  if (bits < 8) {
    const int perByte = 8 / bits;
    const int shift = 8 - bits * (x % perByte + 1);
    row[x / perByte] |= static_cast<uint8_t>(v << shift);
    return;
  }
  // Whole-byte depths are stored least significant byte first, with bits/8 bytes per pixel.
  for (int k = 0; k < bits / 8; ++k) row[size_t(x) * (bits / 8) + k] = uint8_t(v >> (8 * k));
}

// Reverses PutSample: the same shift and a mask of bits ones for sub-byte depths, and
// little-endian assembly otherwise.
uint64_t GetSample(const uint8_t* row, int x, uint16_t bits) {
  if (bits < 8) {
    const int perByte = 8 / bits;
    const int shift = 8 - bits * (x % perByte + 1);
    return (row[x / perByte] >> shift) & ((1u << bits) - 1);
  }
  uint64_t v = 0;
  for (int k = 0; k < bits / 8; ++k) v |= uint64_t(row[size_t(x) * (bits / 8) + k]) << (8 * k);
  return v;
}

// One row of indices as run-length data: runs of two or more as runs, stretches of three or
// more different values as literal pixels, the rest as runs of one.
void EncodeRleRow(Bytes& out, const std::vector<uint64_t>& row, bool fourBits) {
  const size_t n = row.size();
  size_t x = 0;
  while (x < n) {
    size_t run = 1;
    while (x + run < n && run < 255 && row[x + run] == row[x]) ++run;
    // A run count byte covers at most 255 pixels. At 4 bits the index fills both nibbles, so the
    // decoder's alternation between nibbles repeats the same value.
    if (run >= 2) {
      out.push_back(uint8_t(run));
      out.push_back(fourBits ? uint8_t(row[x] << 4 | row[x]) : uint8_t(row[x]));
      x += run;
      continue;
    }
    // Grows a literal stretch while each next pixel differs from the one after it (the row's last
    // pixel always joins), capped at 254 pixels.
    size_t literal = 1;
    while (x + literal < n && literal < 254 &&
           (x + literal + 1 >= n || row[x + literal] != row[x + literal + 1])) {
      ++literal;
    }
    // An escape byte 0 followed by 1 or 2 means end of bitmap or a move, so a literal needs at
    // least 3 pixels; shorter stretches are written as runs of one.
    if (literal < 3) {
      out.push_back(1);
      // At 4 bits a run of one fills only the high nibble, which is the nibble the decoder reads
      // for a run's first pixel.
      out.push_back(fourBits ? uint8_t(row[x] << 4) : uint8_t(row[x]));
      ++x;
      continue;
    }
    out.push_back(0);
    out.push_back(uint8_t(literal));
    size_t bytes = 0;
    // At 4 bits two pixels share a byte, high nibble first; an odd count leaves the last low
    // nibble 0.
    for (size_t i = 0; i < literal; i += fourBits ? 2 : 1, ++bytes) {
      const uint8_t hi = uint8_t(row[x + i]);
      const uint8_t lo = fourBits && i + 1 < literal ? uint8_t(row[x + i + 1]) : 0;
      out.push_back(fourBits ? uint8_t(hi << 4 | lo) : hi);
    }
    // Literal data is padded to an even byte count, which DecodeBmp skips over. Example: 5 pixels
    // at 4 bits take 3 bytes plus one pad byte.
    if (bytes % 2 == 1) out.push_back(0);
    x += literal;
  }
}

// BmpSample's y counts image rows from the top, so storedRow maps each stored row index back to
// the image row it holds.
Bytes PixelData(const BmpShape& s) {
  const int32_t rows = std::abs(s.height);
  // JPEG and PNG shapes embed a whole image file of the shape's size instead of samples.
  if (s.compression == kBiJpeg) return Encode(Recipe(s.width, rows));
  if (s.compression == kBiPng) {
    return MakePng({.width = uint32_t(s.width), .height = uint32_t(rows), .colorType = 2});
  }
  const bool topDown = s.height < 0;
  // Stored order: the bottom row first unless top-down.
  auto storedRow = [&](int i) { return topDown ? i : rows - 1 - i; };
  Bytes out;
  if (s.compression == kBiRle8 || s.compression == kBiRle4) {
    for (int i = 0; i < rows; ++i) {
      std::vector<uint64_t> row;
      for (int x = 0; x < s.width; ++x) row.push_back(BmpSample(s, x, storedRow(i)));
      EncodeRleRow(out, row, s.compression == kBiRle4);
      // End-of-line codes separate rows but are left off the last row, which the end-of-bitmap
      // code alone closes.
      if (i + 1 < rows) out.insert(out.end(), {0, 0});  // end of line
    }
    out.insert(out.end(), {0, 1});  // end of bitmap
    return out;
  }
  const uint64_t stride = Stride(s.width, s.bits);
  for (int i = 0; i < rows; ++i) {
    // Each row starts zeroed so PutSample can OR sub-byte samples into it and the padding bytes
    // stay 0.
    Bytes row(stride, 0);
    for (int x = 0; x < s.width; ++x) PutSample(row, x, s.bits, BmpSample(s, x, storedRow(i)));
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

}  // namespace

std::string BmpShapeName(const BmpShape& s) {
  // Compression values 0 to 6 get short names and any other value prints as "other"; top-down
  // rows, a colour count, the profile kind, padding and a missing size each add a suffix, e.g.
  // h124_24bit_rgb_profile.
  static const char* const kCompression[] = {"rgb",  "rle8", "rle4",       "bitfields",
                                             "jpeg", "png",  "alphafields"};
  std::string name = "h" + std::to_string(s.headerSize) + "_" + std::to_string(s.bits) + "bit_" +
                     (s.compression < 7 ? kCompression[s.compression] : "other");
  if (s.height < 0) name += "_topdown";
  if (s.colorsUsed != 0) name += "_" + std::to_string(s.colorsUsed) + "colours";
  if (s.profileBytes != 0) name += s.linkedProfile ? "_linked_profile" : "_profile";
  if (s.padding != 0) name += "_padded";
  if (!s.declareSize) name += "_nosize";
  return name;
}

uint64_t BmpSample(const BmpShape& s, int x, int y) {
  if (Indexed(s.bits)) {
    const uint32_t colours = PaletteEntries(s);
    // Even rows in runs of three, odd rows changing at every pixel.
    const int step = y % 2 == 0 ? x / 3 : x;
    // The modulo keeps indices inside the palette: with 9 colours, row 1 pixel 10 gives (10 + 1) %
    // 9 = 2.
    return uint64_t(step + y) % colours;
  }
  // Direct values mix x and y through two multipliers so that neighbouring pixels differ; 64-bit
  // samples keep the whole product.
  const uint64_t v = uint64_t(x) * 0x9E3779B97F4A7C15ull + uint64_t(y) * 0xC2B2AE3D27D4EB4Full;
  if (s.bits == 64) return v;
  const uint64_t mask = (uint64_t{1} << s.bits) - 1;
  // 16-bit samples keep 15 bits, so the top bit stays 0; other depths shift by 5 and are masked to
  // their width, e.g. 24 bits keep bits 5 to 28 of v.
  return (s.bits == 16 ? (v >> 7) & 0x7FFF : v >> 5) & mask;
}

Bytes MakeBmpOf(const BmpShape& s) {
  const bool core = s.headerSize == 12;
  // Core headers use 3-byte palette entries; the others use 4, with the fourth byte left 0.
  const uint32_t entrySize = core ? 3 : 4;
  // Example: a 40-byte header at 8 bits with colorsUsed 0 puts the palette at 54 and the pixels at
  // 54 + 256 * 4 = 1078.
  const uint32_t headersEnd = 14 + s.headerSize + MaskBytesBehindHeader(s);
  const uint32_t pixelOffset = headersEnd + PaletteEntries(s) * entrySize;
  const Bytes pixels = PixelData(s);
  // The buffer is zero-filled up to the pixels and header fields are written over it afterwards,
  // so any field not set reads 0.
  Bytes b(pixelOffset, 0);
  b.insert(b.end(), pixels.begin(), pixels.end());
  // The V5 header records the profile's offset from the start of the info header, hence the 14
  // subtracted below.
  const uint32_t profileAt = uint32_t(b.size());
  // A linked profile is a file's name, its last byte 0.
  static const char kLinked[] = "C:\\Windows\\System32\\spool\\drivers\\color\\sRGB.icm";
  // An embedded profile is filler bytes; a linked one repeats the name cyclically and ends with a
  // 0 byte.
  for (uint32_t i = 0; i < s.profileBytes; ++i) {
    b.push_back(!s.linkedProfile          ? uint8_t(i * 13)
                : i + 1 == s.profileBytes ? 0
                                          : uint8_t(kLinked[i % (sizeof kLinked - 1)]));
  }
  b.resize(b.size() + s.padding, 0);

  b[0] = 'B';
  b[1] = 'M';
  // The size is taken after the profile and padding are appended, so both count in it.
  PutLe32(b, 2, s.declareSize ? uint32_t(b.size()) : 0);
  PutLe32(b, 10, pixelOffset);
  PutLe32(b, 14, s.headerSize);
  if (core) {
    // Core headers store width and height as 16-bit fields, so only the low 16 bits of each are
    // written.
    PutLe16(b, 18, uint16_t(s.width));
    PutLe16(b, 20, uint16_t(s.height));
    PutLe16(b, 22, 1);
    PutLe16(b, 24, s.bits);
  } else {
    PutLe32(b, 18, uint32_t(s.width));
    PutLe32(b, 22, uint32_t(s.height));
    PutLe16(b, 26, 1);
    PutLe16(b, 28, s.bits);
  }
  // Only headers of 40 bytes or more have compression, image size, resolution and colour count
  // fields; 16-byte OS/2 headers get none of them here.
  if (s.headerSize >= 40) {
    PutLe32(b, 30, s.compression);
    // The image-size field holds the pixel data's length; DecodeBmp uses it to cut out embedded
    // JPEG or PNG data.
    PutLe32(b, 34, uint32_t(pixels.size()));
    PutLe32(b, 38, 2835);  // 72 dpi
    PutLe32(b, 42, 2835);
    PutLe32(b, 46, s.colorsUsed);
  }
  // Masks: red, green, blue (and alpha), behind a 40-byte header or inside a later one.
  if (s.compression == kBiBitFields || s.compression == kBiAlphaBitFields) {
    // 32-bit pixels get 8-bit channels; 16-bit pixels get 5-5-5 with the top bit as alpha.
    const bool wide = s.bits == 32;
    const uint32_t masks[4] = {wide ? 0xFF0000u : 0x7C00u, wide ? 0xFF00u : 0x3E0u,
                               wide ? 0xFFu : 0x1Fu, wide ? 0xFF000000u : 0x8000u};
    // A V2 header has room for three masks only.
    const int count = s.headerSize == 40   ? (s.compression == kBiAlphaBitFields ? 4 : 3)
                      : s.headerSize >= 56 ? 4
                                           : 3;
    // Masks start at 54 in every case: right behind a 40-byte header, or at the mask fields of a
    // larger one.
    for (int i = 0; i < count; ++i) PutLe32(b, 54 + 4 * i, masks[i]);
  }
  if (s.headerSize >= 108 && !IsOs2(s.headerSize)) {
    // 'LINK', 'MBED', 'sRGB'
    PutLe32(b, 70, s.profileBytes == 0 ? 0x73524742u : s.linkedProfile ? 0x4C494E4Bu : 0x4D424544u);
  }
  // Only the 124-byte header has the intent field and the profile offset and size fields.
  if (s.headerSize == 124) {
    PutLe32(b, 122, 4);  // LCS_GM_IMAGES
    if (s.profileBytes != 0) {
      PutLe32(b, 126, profileAt - 14);
      PutLe32(b, 130, s.profileBytes);
    }
  }
  // Palette entries get values derived from their index; a 4-byte entry's fourth byte stays 0.
  for (uint32_t i = 0; i < PaletteEntries(s); ++i) {
    const uint32_t at = headersEnd + i * entrySize;
    b[at] = uint8_t(i * 3);
    b[at + 1] = uint8_t(255 - i);
    b[at + 2] = uint8_t(i * 7);
  }
  return b;
}

std::optional<DecodedBmp> DecodeBmp(const Bytes& bytes, std::string* why) {
  // Each failure stores its reason in why, when one is given, and returns no bitmap.
  auto fail = [why](const std::string& text) -> std::optional<DecodedBmp> {
    if (why) *why = text;
    return std::nullopt;
  };
  auto le32 = [&](size_t at) {
    return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
           uint32_t(bytes[at + 3]) << 24;
  };
  auto le16 = [&](size_t at) { return uint16_t(bytes[at] | bytes[at + 1] << 8); };
  // 18 bytes cover the file header and the header-size field, the least needed before that size
  // can be read.
  if (bytes.size() < 18 || bytes[0] != 'B' || bytes[1] != 'M') return fail("no file header");
  const uint32_t headerSize = le32(14);
  if (bytes.size() < 14 + size_t(headerSize)) return fail("info header cut short");
  const bool core = headerSize == 12;
  DecodedBmp d;
  const int32_t width = core ? le16(18) : int32_t(le32(18));
  // Core heights are read as unsigned 16-bit values, so only longer headers can mark top-down
  // rows.
  const int32_t storedHeight = core ? le16(20) : int32_t(le32(22));
  const uint16_t bits = core ? le16(24) : le16(28);
  const uint32_t compression = headerSize >= 40 ? le32(30) : 0;
  const uint32_t offset = le32(10);
  const uint32_t fileSize = le32(2);
  // A zero size counts as undeclared; any other size must equal the byte count exactly, so
  // trailing padding has to be counted in it.
  if (fileSize != 0 && fileSize != bytes.size()) return fail("file size is not the bytes' length");
  d.width = width;
  d.height = std::abs(storedHeight);
  if (offset > bytes.size()) return fail("pixel offset past the bytes");
  const uint8_t* pixels = bytes.data() + offset;
  // Bytes from the pixel offset to the end; every later pixel read is checked against this.
  const size_t room = bytes.size() - offset;

  if (compression == kBiJpeg || compression == kBiPng) {
    const uint32_t size = le32(34);
    // Embedded data is cut out by the image-size field and left undecoded, with samples left
    // empty.
    if (size > room) return fail("embedded data past the bytes");
    d.embedded.assign(pixels, pixels + size);
    return d;
  }
  d.samples.assign(size_t(d.width) * d.height, 0);
  const bool topDown = storedHeight < 0;
  // Maps a stored row to its top-first row: bottom-up with height 5, stored row 0 becomes row 4.
  auto sampleAt = [&](int x, int storedRow) -> uint64_t& {
    const int y = topDown ? storedRow : d.height - 1 - storedRow;
    return d.samples[size_t(y) * d.width + x];
  };
  if (compression == kBiRle8 || compression == kBiRle4) {
    const bool four = compression == kBiRle4;
    size_t at = 0;
    int x = 0;
    int row = 0;
    while (true) {
      // Each code takes two bytes; data that ends before an end-of-bitmap code fails rather than
      // reading past room.
      if (room - at < 2) return fail("run-length data without its end");
      const uint8_t count = pixels[at];
      const uint8_t code = pixels[at + 1];
      at += 2;
      if (count != 0) {
        for (int i = 0; i < count; ++i, ++x) {
          if (x >= d.width || row >= d.height) return fail("a run outside the image");
          // At 4 bits a run alternates between the byte's high and low nibbles, starting with the
          // high one.
          sampleAt(x, row) = four ? (i % 2 == 0 ? code >> 4 : code & 15) : code;
        }
      } else if (code == 0) {
        x = 0;
        ++row;
      } else if (code == 1) {
        // End of bitmap: pixels the codes never reached stay 0.
        return d;
      } else if (code == 2) {
        if (room - at < 2) return fail("a move cut short");
        // A move advances x by the first byte and the stored row by the second, without writing
        // the pixels it skips.
        x += pixels[at];
        row += pixels[at + 1];
        at += 2;
      } else {
        // Literal bytes: one per pixel, or one per two pixels at 4 bits rounded up, then padded to
        // even. Example: 5 pixels at 4 bits read 3 bytes and skip 4.
        const size_t bytesUsed = four ? (code + 1u) / 2 : code;
        const size_t padded = bytesUsed + (bytesUsed & 1);
        if (room - at < padded) return fail("literal pixels cut short");
        for (int i = 0; i < code; ++i, ++x) {
          if (x >= d.width || row >= d.height) return fail("literal pixels outside the image");
          const uint8_t byte = pixels[at + (four ? i / 2 : i)];
          sampleAt(x, row) = four ? (i % 2 == 0 ? byte >> 4 : byte & 15) : byte;
        }
        at += padded;
      }
    }
  }
  const uint64_t stride = Stride(width, bits);
  // All rows must fit in room before any of them is read.
  if (stride * d.height > room) return fail("rows past the bytes");
  for (int row = 0; row < d.height; ++row) {
    for (int x = 0; x < d.width; ++x) sampleAt(x, row) = GetSample(pixels + stride * row, x, bits);
  }
  return d;
}

// Every header size with every bit depth it stores as rows, and with every compression it
// names, then the layouts writers vary: top-down rows, short palettes, a profile behind the
// pixels, padding behind everything, and no declared size.
std::vector<BmpShape> EveryBmpVariant() {
  std::vector<BmpShape> v;
  for (const uint32_t hs : {12u, 16u, 40u, 52u, 56u, 64u, 108u, 124u}) {
    for (const int depth : {1, 2, 4, 8, 16, 24, 32, 64}) {
      const auto bits = static_cast<uint16_t>(depth);
      // OS/2 headers get no 64-bit depth.
      if (bits == 64 && IsOs2(hs)) continue;
      v.push_back({.headerSize = hs, .bits = bits});
    }
    if (hs < 40) continue;  // no compression field
    // Run-length shapes use width 19, so each row is long enough for both runs and literal
    // stretches.
    v.push_back({.headerSize = hs, .bits = 8, .compression = kBiRle8, .width = 19});
    v.push_back({.headerSize = hs, .bits = 4, .compression = kBiRle4, .width = 19});
    if (IsOs2(hs)) continue;  // OS/2's compressions 3 and 4 are Huffman and RLE24
    for (const uint16_t bits : {uint16_t{16}, uint16_t{32}}) {
      v.push_back({.headerSize = hs, .bits = bits, .compression = kBiBitFields});
      v.push_back({.headerSize = hs, .bits = bits, .compression = kBiAlphaBitFields});
    }
    // JPEG and PNG shapes have depth 0; their width and height size the embedded image.
    v.push_back({.headerSize = hs, .bits = 0, .compression = kBiJpeg, .width = 24, .height = 16});
    v.push_back({.headerSize = hs, .bits = 0, .compression = kBiPng, .width = 9, .height = 4});
  }
  // Single-feature variants follow, each on a header that supports the feature.
  v.push_back({.headerSize = 40, .bits = 24, .height = -5});
  v.push_back({.headerSize = 124, .bits = 8, .height = -6});
  v.push_back({.headerSize = 40, .bits = 32, .compression = kBiBitFields, .height = -3});
  v.push_back({.headerSize = 40, .bits = 8, .colorsUsed = 16});
  v.push_back({.headerSize = 40, .bits = 4, .compression = kBiRle4, .width = 23, .colorsUsed = 9});
  // Profiles appear only on 124-byte headers, the only ones where MakeBmpOf writes a profile
  // offset and size.
  v.push_back({.headerSize = 124, .bits = 24, .profileBytes = 600});
  v.push_back({.headerSize = 124, .bits = 8, .compression = kBiRle8, .profileBytes = 100});
  v.push_back({.headerSize = 124, .bits = 8, .colorsUsed = 256, .profileBytes = 3000});
  v.push_back({.headerSize = 40, .bits = 24, .padding = 2});
  v.push_back({.headerSize = 12, .bits = 1, .padding = 6});
  v.push_back({.headerSize = 40, .bits = 8, .compression = kBiRle8, .padding = 4});
  v.push_back({.headerSize = 40, .bits = 24, .declareSize = false});
  v.push_back({.headerSize = 12, .bits = 8, .declareSize = false});
  v.push_back({.headerSize = 40, .bits = 8, .compression = kBiRle8, .declareSize = false});
  v.push_back({.headerSize = 56, .bits = 4, .compression = kBiRle4, .declareSize = false});
  v.push_back({.headerSize = 124, .bits = 24, .profileBytes = 200, .declareSize = false});
  v.push_back({.headerSize = 124,
               .bits = 24,
               .profileBytes = 60,
               .linkedProfile = true,
               .declareSize = false});
  v.push_back({.headerSize = 40,
               .bits = 0,
               .compression = kBiJpeg,
               .width = 16,
               .height = 16,
               .declareSize = false});
  v.push_back({.headerSize = 108,
               .bits = 0,
               .compression = kBiPng,
               .width = 5,
               .height = 5,
               .declareSize = false});
  return v;
}

// What the dialog's checks accept, as they read: the 40-byte header, 4 to 32 bits, the pixels
// within a full palette of the headers, whatever the compression field says.
bool DialogAcceptsBmp(const BmpShape& s) {
  // Depths 1, 2 and 64 are refused, as is any header other than 40 bytes; compression and palette
  // size play no part.
  const bool depth = s.bits == 4 || s.bits == 8 || s.bits == 16 || s.bits == 24 || s.bits == 32;
  return s.headerSize == 40 && depth;
}
