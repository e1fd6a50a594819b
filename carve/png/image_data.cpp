#include "carve/png/image_data.h"

#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <memory>

#include "base/bytes/byte_reader.h"

namespace {

// Each thread's output window: output is only looked at once (its filter bytes), never kept.
constexpr size_t kWindowBytes = size_t{128} << 10;
// What libpng reads of an IDAT chunk at a time (PNG_IDAT_READ_SIZE of Debian's build).
constexpr uint32_t kLibpngReadBytes = 8192;
constexpr uint32_t kIdat = 0x49444154;  // "IDAT"
constexpr uint8_t kLastFilter = 4;

// Adam7: where each pass starts and how far it steps, across and down.
constexpr uint32_t kStartX[7] = {0, 4, 0, 2, 0, 1, 0};
constexpr uint32_t kStepX[7] = {8, 8, 4, 4, 2, 2, 1};
constexpr uint32_t kStartY[7] = {0, 0, 4, 0, 2, 0, 1};
constexpr uint32_t kStepY[7] = {8, 8, 8, 4, 4, 2, 2};

uint64_t RowBytes(uint64_t pixels, uint32_t bitsPerPixel) {
  return 1 + (pixels * bitsPerPixel + 7) / 8;
}

// The chunks of the run one after the other, the empty ones passed over.
class Pieces {
 public:
  explicit Pieces(const IdatRun& run) : m_run(run), m_at(run.first) {}

  // The next chunk's data; false when the run has ended.
  bool Next(const uint8_t*& data, uint32_t& length) {
    while (m_run.size - m_at >= 12 && LoadBe32(m_run.png + m_at + 4) == kIdat) {
      length = LoadBe32(m_run.png + m_at);
      data = m_run.png + m_at + 8;
      m_at += 12 + size_t{length};
      if (length > 0) return true;
    }
    return false;
  }

 private:
  IdatRun m_run;
  size_t m_at;
};

// Follows the rows through the inflated bytes: their filter bytes and their number.
class RowCheck {
 public:
  explicit RowCheck(const PngRowLayout& layout) : m_layout(layout) { Enter(0); }

  // n more bytes; false as soon as they pass the last row or a row has an unknown filter.
  bool Take(const uint8_t* bytes, size_t n) {
    const uint64_t end = m_seen + n;
    while (m_pass < m_layout.count && m_nextRow < end) {
      if (bytes[m_nextRow - m_seen] > kLastFilter) return false;
      m_nextRow += m_layout.passes[m_pass].rowBytes;
      if (++m_row == m_layout.passes[m_pass].rows) Enter(m_pass + 1);
    }
    m_seen = end;
    return m_seen <= m_total;
  }

  bool Whole() const { return m_seen == m_total; }
  uint64_t Left() const { return m_total - m_seen; }

 private:
  void Enter(int pass) {
    m_pass = pass;
    m_row = 0;
  }

  const PngRowLayout& m_layout;
  const uint64_t m_total = m_layout.TotalBytes();
  uint64_t m_seen = 0;
  uint64_t m_nextRow = 0;  // where the next row's filter byte lies
  int m_pass = 0;
  uint32_t m_row = 0;
};

struct Window {
  std::unique_ptr<uint8_t[]> bytes{new uint8_t[kWindowBytes]};
};

uint8_t* ThreadWindow() {
  thread_local Window window;
  return window.bytes.get();
}

// ISA-L's state is large (its history and tables): one per thread, reset for each stream.
struct IsalInflater {
  std::unique_ptr<inflate_state> state{new inflate_state};
};

bool InflateWithIsal(const IdatRun& run, RowCheck& rows, InflatedSink sink) {
  thread_local IsalInflater inflater;
  inflate_state& s = *inflater.state;
  isal_inflate_init(&s);
  s.crc_flag = ISAL_ZLIB;  // the header read, the Adler-32 checked
  uint8_t* window = ThreadWindow();
  Pieces pieces(run);
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  bool full = false;  // the last call filled the window: it may hold more without new input
  for (;;) {
    if (s.avail_in == 0 && !full) {
      if (!pieces.Next(data, length)) return false;  // the stream does not end in the run
      s.next_in = const_cast<uint8_t*>(data);
      s.avail_in = length;
    }
    const uint32_t inBefore = s.avail_in;
    const auto room = static_cast<uint32_t>(std::min<uint64_t>(kWindowBytes, rows.Left() + 1));
    s.next_out = window;
    s.avail_out = room;
    const int status = isal_inflate(&s);
    const uint32_t produced = room - s.avail_out;
    if (!rows.Take(window, produced) || status != ISAL_DECOMP_OK) return false;
    if (sink.take != nullptr && produced > 0) sink.take(sink.context, window, produced);
    if (s.block_state == ISAL_BLOCK_FINISH) break;
    full = s.avail_out == 0;
    if (!full && s.avail_in != 0 && s.avail_in == inBefore) return false;  // no way on
  }
  // Bytes ISA-L has taken in but not used lie behind the stream; so does any later chunk's.
  return s.avail_in == 0 && s.read_in_length <= 0 && s.tmp_in_size == 0 &&
         !pieces.Next(data, length) && rows.Whole();
}

struct ZlibInflater {
  z_stream z{};
  bool ready = inflateInit2(&z, 0) == Z_OK;
  ~ZlibInflater() {
    if (ready) inflateEnd(&z);
  }
};

// zlib as libpng drives it (png_read_IDAT_data): input in reads of at most 8 KiB within a
// chunk, output a row at a time. A row larger than the window is cut into calls of the window's
// size, which only ever narrows what zlib accepts as a distance: where this accepts, libpng's
// calls accept too.
bool InflateWithZlib(const IdatRun& run, const PngRowLayout& layout, RowCheck& rows,
                     InflatedSink sink) {
  thread_local ZlibInflater inflater;
  if (!inflater.ready) return false;
  z_stream& z = inflater.z;
  if (inflateReset2(&z, 0) != Z_OK) return false;  // 0: the window the header declares
  z.next_in = nullptr;
  z.avail_in = 0;
  uint8_t* window = ThreadWindow();
  Pieces pieces(run);
  const uint8_t* chunk = nullptr;
  uint32_t chunkLeft = 0;
  bool ended = false;
  // Inflates into window[0, room): false on an error, or when the run ends first.
  auto step = [&](uint64_t room) {
    if (z.avail_in == 0) {
      if (chunkLeft == 0 && !pieces.Next(chunk, chunkLeft)) return false;
      z.next_in = const_cast<Bytef*>(chunk);
      z.avail_in = std::min(chunkLeft, kLibpngReadBytes);
      chunk += z.avail_in;
      chunkLeft -= z.avail_in;
    }
    z.next_out = window;
    z.avail_out = static_cast<uInt>(room);
    const uInt before = z.avail_out;
    const int status = inflate(&z, Z_NO_FLUSH);
    const size_t produced = before - z.avail_out;
    if (!rows.Take(window, produced)) return false;
    if (sink.take != nullptr && produced > 0) sink.take(sink.context, window, produced);
    ended = status == Z_STREAM_END;
    return status == Z_OK || ended;
  };
  for (int pass = 0; pass < layout.count && !ended; ++pass) {
    for (uint32_t row = 0; row < layout.passes[pass].rows && !ended; ++row) {
      uint64_t left = layout.passes[pass].rowBytes;
      while (left > 0 && !ended) {
        const auto room = static_cast<uInt>(std::min<uint64_t>(left, kWindowBytes));
        if (!step(room)) return false;
        left -= room - z.avail_out;
      }
    }
  }
  // Behind the last row only the stream's end may follow: one byte of room shows more data.
  while (!ended) {
    if (!step(1)) return false;
  }
  const uint8_t* later = nullptr;
  uint32_t laterLength = 0;
  return z.avail_in == 0 && chunkLeft == 0 && !pieces.Next(later, laterLength) && rows.Whole();
}

}  // namespace

uint64_t PngRowLayout::TotalBytes() const {
  uint64_t total = 0;
  for (int i = 0; i < count; ++i) total += passes[i].rowBytes * passes[i].rows;
  return total;
}

PngRowLayout RowLayoutOf(uint32_t width, uint32_t height, uint32_t bitsPerPixel, bool interlaced) {
  PngRowLayout layout;
  if (!interlaced) {
    layout.passes[0] = {RowBytes(width, bitsPerPixel), height};
    layout.count = 1;
    return layout;
  }
  for (int pass = 0; pass < 7; ++pass) {
    if (width <= kStartX[pass] || height <= kStartY[pass]) continue;  // no pixel in this pass
    const uint64_t pixels = (uint64_t{width} - kStartX[pass] + kStepX[pass] - 1) / kStepX[pass];
    const uint64_t rows = (uint64_t{height} - kStartY[pass] + kStepY[pass] - 1) / kStepY[pass];
    layout.passes[layout.count++] = {RowBytes(pixels, bitsPerPixel), static_cast<uint32_t>(rows)};
  }
  return layout;
}

bool InflatesToRows(const IdatRun& run, const PngRowLayout& layout, InflatedSink sink) {
  // The stream's two header bytes, which may lie in two chunks.
  Pieces pieces(run);
  uint8_t header[2];
  size_t got = 0;
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  while (got < 2 && pieces.Next(data, length)) {
    for (uint32_t i = 0; i < length && got < 2; ++i) header[got++] = data[i];
  }
  if (got < 2 || (header[0] & 0x0F) != Z_DEFLATED || (header[0] >> 4) > 7 ||
      (header[1] & 0x20) != 0 || (uint32_t{header[0]} << 8 | header[1]) % 31 != 0) {
    return false;  // zlib (or libpng's own window check) refuses it, or wants a dictionary
  }
  RowCheck rows(layout);
  return (header[0] >> 4) == 7 ? InflateWithIsal(run, rows, sink)
                               : InflateWithZlib(run, layout, rows, sink);
}
