/*
 * Turns a bitmap into RGBA rows handed one at a time to a callback. ReadBmpRowsWith reads the
 * layout through ReadBmpLayout and refuses JPEG or PNG pixels, images over maxPixels and palettes
 * past the bytes before building a BmpRows over the data. BmpRows keeps a single row buffer of
 * width x 4 bytes that both the plain-row path (Rows) and the run-length path (RunLengths) fill
 * and pass to Give. Give maps the stored row index to a y counted from the top. Reading never goes
 * past the smaller of the buffer size and the layout's limit.
 */
#include "carve/bmp/decode_bmp.h"

#include <algorithm>
#include <vector>

#include "base/bytes/byte_reader.h"
#include "carve/bmp/measure_bmp.h"

namespace {

// One channel of a bit-field pixel, scaled to 8 bits.
uint8_t Channel(uint32_t pixel, uint32_t mask) {
  // A channel without a mask reads as full intensity.
  if (mask == 0) return 255;
  int shift = 0;
  while (((mask >> shift) & 1) == 0) ++shift;
  const uint64_t max = mask >> shift;
  return static_cast<uint8_t>((((pixel & mask) >> shift) * 255 + max / 2) / max);
}

// A 64-bit pixel's channel: signed 2.13 fixed point, linear light, 1.0 at 8192.
uint8_t FixedChannel(uint16_t value) {
  const int32_t v = static_cast<int16_t>(value);
  // Values below 0 become 0 and above 8192 become 255; 4096 gives 4096 * 255 / 8192 = 127.
  return static_cast<uint8_t>(std::clamp(v, 0, 8192) * 255 / 8192);
}

class BmpRows {
 public:
  BmpRows(const uint8_t* p, uint64_t size, const BmpLayout& layout,
          void (*row)(void*, uint32_t, const uint8_t*), void* context)
      : m_p(p),
        m_size(size),
        m_layout(layout),
        m_width(static_cast<uint32_t>(layout.width)),
        m_height(static_cast<uint32_t>(layout.height < 0 ? -int64_t{layout.height}
                                                         : int64_t{layout.height})),
        m_topDown(layout.height < 0),
        m_row(row),
        m_context(context),
        m_rgba(size_t{m_width} * 4) {}

  // The palette's colour of index, black past the palette.
  void PaletteColour(uint32_t index, uint8_t* out) const {
    out[3] = 255;
    // Indexes past the entries the layout counts give opaque black instead of reading past the
    // palette.
    if (index >= m_layout.paletteEntries) {
      out[0] = out[1] = out[2] = 0;
      return;
    }
    const uint8_t* c = m_p + m_layout.paletteOffset + uint64_t{index} * m_layout.paletteEntryBytes;
    // Palette entries are stored blue, green, red.
    out[0] = c[2], out[1] = c[1], out[2] = c[0];
  }

  bool PaletteFits() const {
    return m_layout.paletteOffset +
               uint64_t{m_layout.paletteEntries} * m_layout.paletteEntryBytes <=
           m_size;
  }

  // Stored row r (bottom-up unless the height is negative) to the caller.
  void Give(uint32_t stored) {
    // For a bottom-up bitmap of 100 rows, stored row 0 is handed over as y 99.
    m_row(m_context, m_topDown ? stored : m_height - 1 - stored, m_rgba.data());
  }

  void Rows() {
    const uint32_t bits = m_layout.bits;
    // Rows are padded to 4 bytes: 3 pixels of 24 bits give (72 + 31) / 32 * 4 = 12.
    const uint64_t stride = (uint64_t{m_width} * bits + 31) / 32 * 4;
    const uint64_t end = std::min<uint64_t>(m_size, m_layout.limit);
    for (uint32_t r = 0; r < m_height; ++r) {
      const uint64_t at = m_layout.pixelOffset + stride * r;
      // Testing at > end first keeps end - at from wrapping.
      if (at > end || end - at < stride) return;  // the bytes end: the rest stays blank
      const uint8_t* p = m_p + at;
      for (uint32_t x = 0; x < m_width; ++x) {
        uint8_t* out = &m_rgba[size_t{x} * 4];
        if (bits <= 8) {
          const uint64_t bit = uint64_t{x} * bits;
          // Packed pixels start at the byte's high bits: at 4 bits, x = 1 starts at bit 4, shifts
          // by 8 - 4 - 4 = 0 and keeps the low nibble.
          PaletteColour((p[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1), out);
        } else if (bits == 24) {
          out[0] = p[3 * x + 2], out[1] = p[3 * x + 1], out[2] = p[3 * x], out[3] = 255;
        } else if (bits == 64) {
          const uint8_t* q = p + 8 * uint64_t{x};
          out[0] = FixedChannel(LoadLe16(q + 4));
          out[1] = FixedChannel(LoadLe16(q + 2));
          out[2] = FixedChannel(LoadLe16(q));
          out[3] = FixedChannel(LoadLe16(q + 6));
        } else {
          const uint32_t pixel =
              bits == 16 ? LoadLe16(p + 2 * uint64_t{x}) : LoadLe32(p + 4 * uint64_t{x});
          for (int c = 0; c < 3; ++c) out[c] = Channel(pixel, m_layout.masks[c]);
          out[3] = m_layout.masks[3] != 0 ? Channel(pixel, m_layout.masks[3]) : 255;
        }
      }
      Give(r);
    }
  }

  // Run-length data: pairs of a count and an index (two for RLE4, alternating), or an escape.
  // Every step reads at least two bytes, and a row is handed over once, when the data leaves it.
  void RunLengths() {
    const bool four = m_layout.pixels == BmpPixels::kRle4;
    const uint64_t end = std::min<uint64_t>(m_size, m_layout.limit);
    uint64_t at = m_layout.pixelOffset;
    uint32_t x = 0, y = 0;
    bool touched = false;
    // Zero alpha makes pixels the runs skip transparent.
    std::fill(m_rgba.begin(), m_rgba.end(), 0);
    // Pixels past the row's end are dropped (x stays at the width).
    const auto put = [&](uint32_t index) {
      if (x >= m_width) return;
      PaletteColour(index, &m_rgba[size_t{x} * 4]);
      touched = true;
      ++x;
    };
    const auto nextRow = [&](uint32_t rows) {
      if (touched) Give(y);
      std::fill(m_rgba.begin(), m_rgba.end(), 0);
      touched = false;
      // Clamping y at the height lets a large move end the loop without overflowing.
      y = rows >= m_height - y ? m_height : y + rows;
    };
    while (y < m_height && at <= end && end - at >= 2) {
      const uint8_t count = m_p[at];
      const uint8_t code = m_p[at + 1];
      at += 2;
      if (count != 0) {
        for (uint32_t i = 0; i < count && x < m_width; ++i) {
          // In RLE4 the run alternates the code's high and low nibbles.
          put(four ? (i % 2 == 0 ? code >> 4 : code & 0x0F) : code);
        }
        continue;
      }
      if (code == 0) {
        nextRow(1), x = 0;
      } else if (code == 1) {
        // The end-of-bitmap code stops the walk; the row in progress is still handed over below.
        break;
      } else if (code == 2) {
        if (end - at < 2) break;
        const uint8_t dx = m_p[at], dy = m_p[at + 1];
        at += 2;
        if (dy != 0) nextRow(dy);
        // A move steps x right, never past the width.
        x = std::min<uint32_t>(m_width, x + dx);
      } else {
        const uint64_t bytes = four ? (code + 1u) / 2 : code;
        if (end - at < bytes) break;
        for (uint32_t i = 0; i < code; ++i) {
          const uint8_t b = m_p[at + (four ? i / 2 : i)];
          put(four ? (i % 2 == 0 ? b >> 4 : b & 0x0F) : b);
        }
        // Literal pixels are padded to an even byte count: 3 RLE8 pixels take 3 bytes and the walk
        // advances 4.
        at += bytes + (bytes & 1);
      }
    }
    // Hands over the last row the data reached but never closed with an end-of-line code.
    if (y < m_height && touched) Give(y);
  }

 private:
  const uint8_t* m_p;
  uint64_t m_size;
  const BmpLayout& m_layout;
  uint32_t m_width;
  uint32_t m_height;
  bool m_topDown;
  void (*m_row)(void*, uint32_t, const uint8_t*);
  void* m_context;
  std::vector<uint8_t> m_rgba;
};

}  // namespace

bool ReadBmpRowsWith(const uint8_t* p, uint64_t size, uint64_t maxPixels,
                     void (*row)(void* context, uint32_t y, const uint8_t* rgba), void* context,
                     uint32_t& width, uint32_t& height, const char*& why) {
  BmpLayout layout;
  if (!ReadBmpLayout(p, size, layout, nullptr))
    return why = "the bitmap's headers are damaged", false;
  if (layout.pixels == BmpPixels::kJpeg || layout.pixels == BmpPixels::kPng) {
    return why = "the bitmap's pixels are JPEG or PNG data", false;
  }
  const int64_t rows = layout.height < 0 ? -int64_t{layout.height} : int64_t{layout.height};
  width = static_cast<uint32_t>(layout.width);
  height = static_cast<uint32_t>(rows);
  // Checked before BmpRows allocates its row, so an oversized declared width is refused first.
  if (uint64_t{width} * height > maxPixels)
    return why = "more pixels than a thumbnail is made from", false;
  BmpRows reader(p, size, layout, row, context);
  // Checked once here so PaletteColour can read entries without its own bounds checks.
  if (!reader.PaletteFits()) return why = "the bitmap's palette runs past its end", false;
  if (layout.pixels == BmpPixels::kRows) {
    reader.Rows();
  } else {
    reader.RunLengths();
  }
  return true;
}
