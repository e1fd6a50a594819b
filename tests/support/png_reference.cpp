/*
 * Checks a PNG's image data on its own terms. IdatChunks finds the first run of consecutive IDAT
 * chunks. FindImageData pairs that run with a row layout read from IHDR. InflatesToRowsWithZlib
 * decodes the run with zlib one row at a time, taking input in slices of at most 8192 bytes. Both
 * functions read IHDR at fixed offsets, but only FindImageData checks that IHDR is there.
 */
#include "tests/support/png_reference.h"

#include <zlib.h>

#include <algorithm>
#include <vector>

namespace {

uint32_t Be32(const Bytes& b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

bool IsType(const Bytes& b, size_t at, const char* type) {
  return std::equal(type, type + 4, b.begin() + static_cast<std::ptrdiff_t>(at) + 4);
}

// The data of the first run of IDAT chunks, chunk by chunk; false when a chunk runs past the
// bytes first.
bool IdatChunks(const Bytes& png, std::vector<Bytes>& chunks, size_t* first) {
  // Other chunks are stepped over only while their declared length fits in the bytes left; at + 12
  // is tested first, so the subtraction cannot wrap. first gets the offset where the scan stopped.
  size_t at = 8;
  while (at + 12 <= png.size() && Be32(png, at) <= png.size() - at - 12 &&
         !IsType(png, at, "IDAT")) {
    at += 12 + Be32(png, at);
  }
  if (first != nullptr) *first = at;
  for (; at + 12 <= png.size() && IsType(png, at, "IDAT"); at += 12 + Be32(png, at)) {
    const uint32_t length = Be32(png, at);
    if (length > png.size() - at - 12) return false;
    chunks.emplace_back(png.begin() + static_cast<std::ptrdiff_t>(at) + 8,
                        png.begin() + static_cast<std::ptrdiff_t>(at + 8 + length));
  }
  return !chunks.empty();
}

}  // namespace

std::optional<ImageDataOf> FindImageData(const Bytes& png) {
  // The signature bytes themselves are not compared. Depth is at 24, colour type at 25 and
  // interlace method at 28.
  if (png.size() < 8 + 25 || !IsType(png, 8, "IHDR") || Be32(png, 8) != 13) return std::nullopt;
  std::vector<Bytes> chunks;
  size_t first = 0;
  if (!IdatChunks(png, chunks, &first)) return std::nullopt;
  const uint8_t depth = png[24];
  const uint8_t colorType = png[25];
  const uint32_t channels = colorType == 2 ? 3 : colorType == 4 ? 2 : colorType == 6 ? 4 : 1;
  ImageDataOf found;
  found.run = {png.data(), png.size(), first};
  found.layout = RowLayoutOf(Be32(png, 16), Be32(png, 20), channels * depth, png[28] == 1);
  return found;
}

bool InflatesToRowsWithZlib(const Bytes& png) {
  const uint32_t width = Be32(png, 16);
  const uint32_t height = Be32(png, 20);
  const uint32_t samples = png[25] == 2 ? 3 : png[25] == 4 ? 2 : png[25] == 6 ? 4 : 1;
  const uint32_t bitsPerPixel = samples * png[24];
  const bool interlaced = png[28] == 1;
  std::vector<Bytes> chunks;
  if (!IdatChunks(png, chunks, nullptr)) return false;
  // Rows, pass by pass: (pixels across, rows down) of each Adam7 pass that has pixels.
  std::vector<std::pair<uint64_t, uint64_t>> passes;
  // Passes are counted by stepping through the pixels, and empty passes are left out: a 1×1 image
  // has only pass 1.
  if (!interlaced) {
    passes.emplace_back(width, height);
  } else {
    const int x0[7] = {0, 4, 0, 2, 0, 1, 0}, dx[7] = {8, 8, 4, 4, 2, 2, 1};
    const int y0[7] = {0, 0, 4, 0, 2, 0, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
    for (int p = 0; p < 7; ++p) {
      uint64_t across = 0, down = 0;
      for (uint64_t x = static_cast<uint64_t>(x0[p]); x < width; x += static_cast<uint64_t>(dx[p]))
        ++across;
      for (uint64_t y = static_cast<uint64_t>(y0[p]); y < height; y += static_cast<uint64_t>(dy[p]))
        ++down;
      if (across > 0 && down > 0) passes.emplace_back(across, down);
    }
  }
  z_stream z{};
  // Window size 0 makes inflate take the window from the stream's own header.
  if (inflateInit2(&z, 0) != Z_OK) return false;
  size_t chunk = 0, inChunk = 0;
  // One call as libpng makes it: the next read of input when the last is used up.
  auto call = [&](uint8_t* out, size_t room) {
    // Empty chunks are skipped. Running out of chunks reports Z_DATA_ERROR, so a short stream
    // fails.
    if (z.avail_in == 0) {
      while (chunk < chunks.size() && inChunk == chunks[chunk].size()) {
        ++chunk;
        inChunk = 0;
      }
      if (chunk == chunks.size()) return Z_DATA_ERROR;  // libpng: not enough image data
      const size_t n = std::min<size_t>(8192, chunks[chunk].size() - inChunk);
      z.next_in = chunks[chunk].data() + inChunk;
      z.avail_in = static_cast<uInt>(n);
      inChunk += n;
    }
    z.next_out = out;
    z.avail_out = static_cast<uInt>(room);
    return inflate(&z, Z_NO_FLUSH);
  };
  bool ok = true;
  bool ended = false;
  for (const auto& [across, down] : passes) {
    Bytes row(1 + (across * bitsPerPixel + 7) / 8);
    for (uint64_t y = 0; y < down && ok; ++y) {
      size_t filled = 0;
      while (ok && filled < row.size()) {
        if (ended) {
          ok = false;
          break;
        }
        const int status = call(row.data() + filled, row.size() - filled);
        // next_out is reset to the unfilled part on each call, so avail_out gives the filled
        // count. The stream must not end before the last row is full, and each row's filter byte
        // must be 0 to 4.
        filled = row.size() - z.avail_out;
        ended = status == Z_STREAM_END;
        ok = status == Z_OK || ended;
      }
      ok = ok && row[0] <= 4;
    }
  }
  // After the last row the stream must end with no further output. Each call offers one byte of
  // room, and one byte written fails.
  uint8_t spare = 0;
  while (ok && !ended) {
    const int status = call(&spare, 1);
    ended = status == Z_STREAM_END;
    ok = (status == Z_OK || ended) && z.avail_out == 1;
  }
  // Nothing may remain after the stream: no unread input in the current slice or chunk, and only
  // empty chunks after it.
  const bool restEmpty =
      z.avail_in == 0 && (chunk == chunks.size() || inChunk == chunks[chunk].size()) &&
      std::all_of(chunks.begin() + static_cast<std::ptrdiff_t>(std::min(chunk + 1, chunks.size())),
                  chunks.end(), [](const Bytes& c) { return c.empty(); });
  inflateEnd(&z);
  return ok && ended && restEmpty;
}
