#include "commands/gallery/thumbnail.h"

#include <gif_lib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include <jpeglib.h>

#include "base/afx/debug_output.h"
#include "base/bytes/byte_reader.h"
#include "carve/bmp/decode_bmp.h"
#include "carve/bmp/measure_bmp.h"
#include "carve/heif/measure_heif.h"
#include "carve/ico/measure_ico.h"
#include "carve/jpeg/jpeg_error.h"
#include "carve/png/fast_verify_png.h"
#include "carve/png/image_data.h"
#include "carve/png/png_reader.h"
#include "carve/tiff/measure_tiff.h"

namespace {

// The thumbnail's sides for a source's: at most kThumbnailSide on the longer, in proportion.
void ThumbnailSides(int32_t width, int32_t height, int32_t& outWidth, int32_t& outHeight) {
  const int32_t longer = std::max(width, height);
  const double scale = longer > kThumbnailSide ? double(kThumbnailSide) / longer : 1.0;
  outWidth = std::max<int32_t>(1, static_cast<int32_t>(width * scale + 0.5));
  outHeight = std::max<int32_t>(1, static_cast<int32_t>(height * scale + 0.5));
}

// Every source a reducer gets has passed SizeRefusal (P = kThumbnailMaxPixels at most): with
// the longer side L scaled to kThumbnailSide, a thumbnail pixel covers at most
// (L / 256 + 1) x min(shorter side, 1.5 L / 256 + 1) source pixels, under 2 P / 256 of them.
// Their sums fit 32 bits, and the average's division by a multiplication below is exact for
// that many (fewer than 2^20).
static_assert(2 * kThumbnailMaxPixels / kThumbnailSide < (1u << 20));
static_assert(2 * kThumbnailMaxPixels < UINT32_MAX);

// A thread's buffers, kept from one thumbnail to the next: allocated afresh, each of their pages
// would fault in again.
std::vector<uint32_t>& SpareSums() {
  thread_local std::vector<uint32_t> spare;
  return spare;
}
std::vector<uint8_t>& SparePixels() {
  thread_local std::vector<uint8_t> spare;
  return spare;
}

// One source pixel of kChannels bytes (grey, grey and alpha, RGB or RGBA) as RGBA.
template <int kChannels>
void ToRgba(const uint8_t* p, uint8_t* out) {
  if constexpr (kChannels <= 2) {
    out[0] = out[1] = out[2] = p[0];
    out[3] = kChannels == 2 ? p[1] : 255;
  } else {
    out[0] = p[0], out[1] = p[1], out[2] = p[2];
    out[3] = kChannels == 4 ? p[3] : 255;
  }
}

// Area average of a source of any size into at most kThumbnailSide a side. Rows may come in any
// order (a bitmap's bottom-up, an interlaced GIF's); rows never given stay transparent. A source
// no larger than a thumbnail is kept as it comes.
class Reducer {
 public:
  Reducer(int32_t width, int32_t height) : m_srcHeight(height) {
    ThumbnailSides(width, height, m_width, m_height);
    m_rowsSeen.assign(static_cast<size_t>(m_height), 0);
    if (m_width == width && m_height == height) {
      m_pixels.swap(SparePixels());
      m_pixels.assign(static_cast<size_t>(width) * height * 4, 0);
      return;
    }
    // Each thumbnail column takes a run of source columns, the runs side by side.
    m_columnSpan.assign(static_cast<size_t>(m_width), 0);
    for (int32_t x = 0; x < width; ++x)
      ++m_columnSpan[static_cast<size_t>(int64_t{x} * m_width / width)];
    m_rowSpan.assign(static_cast<size_t>(m_height), 0);
    for (int32_t y = 0; y < height; ++y) ++m_rowSpan[OutRow(y)];
    m_sum.swap(SpareSums());
    m_sum.assign(static_cast<size_t>(m_width) * m_height * 4, 0);
  }

  ~Reducer() {
    if (m_sum.capacity() > SpareSums().capacity()) m_sum.swap(SpareSums());
    if (m_pixels.capacity() > SparePixels().capacity()) m_pixels.swap(SparePixels());
  }
  Reducer(const Reducer&) = delete;
  Reducer& operator=(const Reducer&) = delete;

  // y: the source row; rgba: its width pixels, four bytes each.
  void AddRow(int32_t y, const uint8_t* rgba) { AddRowOf<4>(y, rgba); }

  // The same of pixels of kChannels bytes each: grey, grey and alpha, RGB or RGBA. A row given
  // again is left out of a reduction (a thumbnail pixel never averages more rows than it
  // covers), and replaces the first in a source kept as it is.
  template <int kChannels>
  void AddRowOf(int32_t y, const uint8_t* pixels) {
    if (y < 0 || y >= m_srcHeight) return;
    const size_t out = OutRow(y);
    if (!m_pixels.empty()) {
      m_rowsSeen[out] = 1;
      uint8_t* to = &m_pixels[static_cast<size_t>(y) * m_width * 4];
      if constexpr (kChannels == 4) {
        std::memcpy(to, pixels, static_cast<size_t>(m_width) * 4);
      } else {
        for (int32_t x = 0; x < m_width; ++x) ToRgba<kChannels>(pixels + kChannels * x, to + 4 * x);
      }
      return;
    }
    if (m_rowsSeen[out] == m_rowSpan[out]) return;
    ++m_rowsSeen[out];
    uint32_t* sum = &m_sum[out * m_width * 4];
    const uint8_t* p = pixels;
    for (int32_t x = 0; x < m_width; ++x, sum += 4) {
      const uint32_t span = m_columnSpan[x];
      uint32_t r = 0, g = 0, b = 0, a = 0;
      for (uint32_t k = 0; k < span; ++k, p += kChannels) {
        r += p[0];
        if constexpr (kChannels >= 3) g += p[1], b += p[2];
        if constexpr (kChannels == 2 || kChannels == 4) a += p[kChannels - 1];
      }
      if constexpr (kChannels <= 2) g = b = r;
      if constexpr (kChannels == 1 || kChannels == 3) a = 255 * span;
      sum[0] += r, sum[1] += g, sum[2] += b, sum[3] += a;
    }
  }

  int32_t width() const { return m_width; }
  int32_t height() const { return m_height; }

  // The reduced pixels, RGBA; opaque tells whether every one is.
  std::vector<uint8_t> Pixels(bool& opaque) const {
    opaque = true;
    if (!m_pixels.empty()) {
      for (size_t y = 0; y < m_rowsSeen.size() && opaque; ++y) {
        const uint8_t* row = &m_pixels[y * m_width * 4];
        opaque = m_rowsSeen[y] != 0;
        for (int32_t x = 0; x < m_width && opaque; ++x) opaque = row[4 * x + 3] == 255;
      }
      return m_pixels;
    }
    std::vector<uint8_t> out(m_sum.size(), 0);
    // A row's counts take at most two values (its columns' runs differ by one at most): the
    // last two inverses are kept.
    uint32_t n = 0, otherN = 0;
    uint64_t inverse = 0, otherInverse = 0;
    for (size_t y = 0; y < m_rowsSeen.size(); ++y) {
      for (size_t x = 0; x < static_cast<size_t>(m_width); ++x) {
        const size_t i = y * m_width + x;
        const uint32_t count = m_rowsSeen[y] * m_columnSpan[x];
        if (count == 0) {
          opaque = false;  // a pixel no row reached stays transparent
          continue;
        }
        // The rounded average by a multiplication: exact for a count below 2^20 and a sum below
        // 256 times it (the error, under sum / 2^48, stays below 1 / count).
        if (count != n) {
          std::swap(n, otherN);
          std::swap(inverse, otherInverse);
          if (count != n) n = count, inverse = (uint64_t{1} << 48) / n + 1;
        }
        for (int c = 0; c < 4; ++c) {
          out[4 * i + c] = static_cast<uint8_t>(((m_sum[4 * i + c] + n / 2) * inverse) >> 48);
        }
        opaque = opaque && out[4 * i + 3] == 255;
      }
    }
    return out;
  }

 private:
  size_t OutRow(int32_t y) const {
    return static_cast<size_t>(int64_t{y} * m_height / m_srcHeight);
  }

  int32_t m_srcHeight;
  int32_t m_width = 1, m_height = 1;
  std::vector<uint32_t> m_rowsSeen;    // source rows added, per thumbnail row
  std::vector<uint8_t> m_pixels;       // a source kept as it is: its rows
  std::vector<uint32_t> m_columnSpan;  // source columns per thumbnail column
  std::vector<uint32_t> m_rowSpan;     // source rows per thumbnail row
  std::vector<uint32_t> m_sum;
};

// The sides a decode may allocate by; empty when it may, else why not.
std::string SizeRefusal(uint64_t width, uint64_t height) {
  if (width == 0 || height == 0) return "the header declares no pixels";
  if (width * height > kThumbnailMaxPixels) {
    return "declared " + std::to_string(width) + " x " + std::to_string(height) +
           ", more pixels than a thumbnail is made from";
  }
  return {};
}

bool EncodeJpeg(const std::vector<uint8_t>& rgba, int32_t width, int32_t height,
                std::vector<uint8_t>& out) {
  jpeg_compress_struct cinfo{};
  JpegErrorManager err;
  InitJpegErrorManager(err);
  cinfo.err = &err.pub;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  std::vector<uint8_t> row(static_cast<size_t>(width) * 3);
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 80, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    const uint8_t* src = &rgba[static_cast<size_t>(cinfo.next_scanline) * width * 4];
    for (int32_t x = 0; x < width; ++x) std::memcpy(&row[3 * x], &src[4 * x], 3);
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  out.assign(buffer, buffer + size);
  std::free(buffer);
  return true;
}

bool EncodePng(const std::vector<uint8_t>& rgba, int32_t width, int32_t height,
               std::vector<uint8_t>& out) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGBA;
  // Room for the largest a thumbnail's PNG may be, so that it is compressed once.
  out.resize(PNG_IMAGE_PNG_SIZE_MAX(image));
  png_alloc_size_t size = out.size();
  const bool ok = png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr);
  png_image_free(&image);
  out.resize(size);
  return ok != 0;
}

Thumbnail Finish(const Reducer& reducer, int32_t sourceWidth, int32_t sourceHeight) {
  Thumbnail t;
  bool opaque = true;
  const std::vector<uint8_t> pixels = reducer.Pixels(opaque);
  t.png = !opaque;
  t.width = reducer.width();
  t.height = reducer.height();
  t.sourceWidth = sourceWidth;
  t.sourceHeight = sourceHeight;
  t.made = opaque ? EncodeJpeg(pixels, t.width, t.height, t.bytes)
                  : EncodePng(pixels, t.width, t.height, t.bytes);
  if (!t.made) t.reason = "the thumbnail could not be encoded";
  return t;
}

Thumbnail Placeholder(std::string reason) {
  Thumbnail t;
  t.reason = std::move(reason);
  return t;
}

bool ServesAsIs(size_t size, uint32_t width, uint32_t height) {
  return size <= kThumbnailAsIsMaxBytes && width > 0 && height > 0 &&
         width <= static_cast<uint32_t>(kThumbnailSide) &&
         height <= static_cast<uint32_t>(kThumbnailSide);
}

Thumbnail AsIs(uint32_t width, uint32_t height) {
  Thumbnail t;
  t.made = true;
  t.asIs = true;
  t.width = t.sourceWidth = static_cast<int32_t>(width);
  t.height = t.sourceHeight = static_cast<int32_t>(height);
  return t;
}

// --- JPEG -----------------------------------------------------------------------------------

// The bytes given and no more: running out ends the decode, which libjpeg's memory source would
// instead pad with an end marker and go on decoding the declared rows from nothing.
void NoInit(j_decompress_ptr) {}
boolean OutOfData(j_decompress_ptr cinfo) {
  DebugPrintf("thumbnail: the JPEG data ends early\n");
  JumpToDecode(reinterpret_cast<j_common_ptr>(cinfo), kJpegJumpError);
}
void SkipData(j_decompress_ptr cinfo, long count) {
  jpeg_source_mgr* src = cinfo->src;
  if (count <= 0) return;
  if (static_cast<size_t>(count) > src->bytes_in_buffer) OutOfData(cinfo);
  src->next_input_byte += count;
  src->bytes_in_buffer -= static_cast<size_t>(count);
}
void NoTerm(j_decompress_ptr) {}

// What a decode owns, made before its jump target so that a jump back leaves nothing
// half-known: the decode itself runs in a function of its own and changes only this.
// Whether every component's DC coefficients have arrived (in a progressive JPEG's first scans).
bool AllDcKnown(const jpeg_decompress_struct& cinfo) {
  if (cinfo.coef_bits == nullptr) return false;
  for (int c = 0; c < cinfo.num_components; ++c) {
    if (cinfo.coef_bits[c][0] < 0) return false;
  }
  return true;
}

struct JpegDecode {
  jpeg_decompress_struct cinfo{};
  JpegErrorManager err;
  jpeg_source_mgr source{};
  jpeg_progress_mgr progress{};
  std::unique_ptr<Reducer> reducer;
  std::vector<uint8_t> rgba;
  std::string refusal;
};

[[gnu::noinline]] void RunJpegDecode(JpegDecode& d, const uint8_t* data, size_t size) {
  jpeg_decompress_struct& cinfo = d.cinfo;
  jpeg_create_decompress(&cinfo);
  cinfo.mem->max_memory_to_use = kThumbnailMaxLibraryMemory;
  d.progress.progress_monitor = EnforceScanLimit;
  cinfo.progress = &d.progress;
  d.source.next_input_byte = data;
  d.source.bytes_in_buffer = size;
  d.source.init_source = NoInit;
  d.source.fill_input_buffer = OutOfData;
  d.source.skip_input_data = SkipData;
  d.source.resync_to_restart = jpeg_resync_to_restart;
  d.source.term_source = NoTerm;
  cinfo.src = &d.source;
  jpeg_read_header(&cinfo, TRUE);
  d.refusal = SizeRefusal(cinfo.image_width, cinfo.image_height);
  if (!d.refusal.empty()) return;
  // The smallest of libjpeg's reduced scales that keeps three quarters of the thumbnail's side
  // (more than a card shows): a photo of 1600 x 1200 is decoded at an eighth, 200 x 150.
  const uint32_t longer = std::max(cinfo.image_width, cinfo.image_height);
  unsigned denominator = 1;
  while (denominator < 8 &&
         longer / (denominator * 2) >= static_cast<uint32_t>(kThumbnailSide * 3 / 4)) {
    denominator *= 2;
  }
  cinfo.scale_num = 1;
  cinfo.scale_denom = denominator;
  cinfo.dct_method = JDCT_IFAST;
  cinfo.do_fancy_upsampling = FALSE;
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  // At an eighth a pixel is a block's DC coefficient alone: a progressive JPEG sends those in
  // its first scans, so the picture is there long before its detail (most of its bytes and of
  // its decoding). One that may serve as its own thumbnail is decoded whole instead.
  const bool firstScans = denominator == 8 && jpeg_has_multiple_scans(&cinfo) &&
                          !ServesAsIs(size, cinfo.image_width, cinfo.image_height);
  cinfo.buffered_image = firstScans ? TRUE : FALSE;
  cinfo.do_block_smoothing = FALSE;
  jpeg_start_decompress(&cinfo);
  if (firstScans) {
    while (true) {
      const int got = jpeg_consume_input(&cinfo);
      if (got == JPEG_REACHED_EOI || got == JPEG_SUSPENDED ||
          (got == JPEG_SCAN_COMPLETED && AllDcKnown(cinfo))) {
        break;
      }
    }
    jpeg_start_output(&cinfo, cinfo.input_scan_number);
  }
  const int32_t width = static_cast<int32_t>(cinfo.output_width);
  d.reducer = std::make_unique<Reducer>(width, static_cast<int32_t>(cinfo.output_height));
  d.rgba.resize(static_cast<size_t>(width) * 4);
  while (cinfo.output_scanline < cinfo.output_height) {
    const int32_t y = static_cast<int32_t>(cinfo.output_scanline);
    JSAMPROW rows[1] = {d.rgba.data()};
    jpeg_read_scanlines(&cinfo, rows, 1);
    if (cmyk) {
      // Adobe's inverted CMYK, as photo software shows it.
      for (int32_t x = 0; x < width; ++x) {
        uint8_t* p = &d.rgba[4 * x];
        const unsigned k = p[3];
        for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>(p[c] * k / 255);
        p[3] = 255;
      }
    }
    d.reducer->AddRow(y, d.rgba.data());
  }
}

// What the headers in front of a JPEG's first scan say: the image's sides (its SOF) and the
// thumbnail a camera stores in its Exif APP1 segment (IFD1's JPEG interchange stream), where
// one lies whole inside that segment.
struct JpegHeads {
  uint32_t width = 0, height = 0;
  const uint8_t* exifThumbnail = nullptr;
  size_t exifThumbnailSize = 0;
};

// The Exif thumbnail in a TIFF structure of n bytes: every offset is checked against n.
void FindExifThumbnail(const uint8_t* tiff, size_t n, JpegHeads& heads) {
  if (n < 8 || (std::memcmp(tiff, "II", 2) != 0 && std::memcmp(tiff, "MM", 2) != 0)) return;
  const bool little = tiff[0] == 'I';
  const auto load16 = [&](size_t at) -> uint32_t {
    return little ? LoadLe16(tiff + at) : uint32_t{tiff[at]} << 8 | tiff[at + 1];
  };
  const auto load32 = [&](size_t at) { return little ? LoadLe32(tiff + at) : LoadBe32(tiff + at); };
  // IFD0 only leads to IFD1, whose entries say where the thumbnail lies.
  uint64_t ifd = load32(4);
  for (int directory = 0; directory < 2; ++directory) {
    if (ifd < 8 || ifd > n - 2) return;
    const uint32_t entries = load16(ifd);
    if ((n - ifd - 2) / 12 < entries || n - ifd - 2 - 12 * uint64_t{entries} < 4) return;
    if (directory == 0) {
      ifd = load32(ifd + 2 + 12 * uint64_t{entries});
      continue;
    }
    uint64_t offset = 0, length = 0;
    for (uint32_t i = 0; i < entries; ++i) {
      const size_t entry = ifd + 2 + 12 * size_t{i};
      const uint32_t tag = load16(entry), type = load16(entry + 2);
      const uint64_t value = type == 3 ? load16(entry + 8) : type == 4 ? load32(entry + 8) : 0;
      if (tag == 0x0201) offset = value;
      if (tag == 0x0202) length = value;
    }
    if (offset < 8 || length < 4 || offset > n || length > n - offset) return;
    heads.exifThumbnail = tiff + offset;
    heads.exifThumbnailSize = length;
  }
}

// The segments from SOI to the first scan, each inside the bytes.
JpegHeads ReadJpegHeads(const uint8_t* data, size_t size) {
  JpegHeads heads;
  size_t at = 2;  // behind SOI
  while (size - at >= 4 && data[at] == 0xFF) {
    const uint8_t marker = data[at + 1];
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) break;  // the scan, or the end
    const size_t length = size_t{data[at + 2]} << 8 | data[at + 3];
    if (length < 2 || length > size - at - 2) break;
    const uint8_t* body = data + at + 4;
    const size_t n = length - 2;
    const bool frame =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame && n >= 5) {
      heads.height = uint32_t{body[1]} << 8 | body[2];
      heads.width = uint32_t{body[3]} << 8 | body[4];
    } else if (marker == 0xE1 && n > 6 && std::memcmp(body, "Exif\0\0", 6) == 0 &&
               heads.exifThumbnail == nullptr) {
      FindExifThumbnail(body + 6, n - 6, heads);
    }
    at += 2 + length;
  }
  return heads;
}

// An Exif thumbnail serves as the gallery's where it is large enough for a card (half its side
// at least, as cameras' 160 x 120 are), no larger than a thumbnail, in the photo's proportions
// within a pixel (not letterboxed into another shape) and decoded whole by libjpeg.
constexpr uint32_t kExifThumbnailMinSide = kThumbnailSide / 2;

Thumbnail JpegThumbnail(const uint8_t* data, size_t size, bool exif = true, bool whole = true);

// The photo's own data is not decoded then: it must at least end as a JPEG does.
std::optional<Thumbnail> FromExifThumbnail(const uint8_t* data, size_t size) {
  if (size < 4 || data[0] != 0xFF || data[1] != 0xD8 || data[size - 2] != 0xFF ||
      data[size - 1] != 0xD9) {
    return std::nullopt;
  }
  const JpegHeads heads = ReadJpegHeads(data, size);
  if (heads.exifThumbnail == nullptr || !SizeRefusal(heads.width, heads.height).empty() ||
      ServesAsIs(size, heads.width, heads.height)) {
    return std::nullopt;
  }
  Thumbnail t = JpegThumbnail(heads.exifThumbnail, heads.exifThumbnailSize, false);
  const uint64_t w = static_cast<uint64_t>(t.width), h = static_cast<uint64_t>(t.height);
  const uint64_t skew = w * heads.height > h * heads.width ? w * heads.height - h * heads.width
                                                           : h * heads.width - w * heads.height;
  if (!t.asIs || std::max(w, h) < kExifThumbnailMinSide ||
      skew > std::max(heads.width, heads.height)) {
    return std::nullopt;
  }
  t.asIs = false;
  t.bytes.assign(heads.exifThumbnail, heads.exifThumbnail + heads.exifThumbnailSize);
  t.sourceWidth = static_cast<int32_t>(heads.width);
  t.sourceHeight = static_cast<int32_t>(heads.height);
  return t;
}

// exif: whether a thumbnail the photo carries may serve (not for that thumbnail itself); whole:
// data is a file of its own (so it may serve as its own thumbnail), not a part of one.
Thumbnail JpegThumbnail(const uint8_t* data, size_t size, bool exif, bool whole) {
  if (exif) {
    if (std::optional<Thumbnail> t = FromExifThumbnail(data, size)) return *t;
  }
  JpegDecode d;
  InitJpegErrorManager(d.err);
  d.cinfo.err = &d.err.pub;
  if (setjmp(d.err.jump) != 0) {
    jpeg_destroy_decompress(&d.cinfo);
    return Placeholder(d.err.tooManyScans ? "more progressive scans than a real image has"
                                          : "libjpeg could not decode it");
  }
  RunJpegDecode(d, data, size);
  jpeg_destroy_decompress(&d.cinfo);
  if (!d.refusal.empty()) return Placeholder(d.refusal);
  // Decoded whole first: one the decoder cannot render gets a placeholder, never shown as is.
  if (whole && ServesAsIs(size, d.cinfo.image_width, d.cinfo.image_height)) {
    return AsIs(d.cinfo.image_width, d.cinfo.image_height);
  }
  return Finish(*d.reducer, static_cast<int32_t>(d.cinfo.image_width),
                static_cast<int32_t>(d.cinfo.image_height));
}

// --- PNG ------------------------------------------------------------------------------------

// The common PNGs without libpng: where the carve's walk of the chunks is sure of them (every
// chunk as libpng takes it, checksums intact), the image data is inflated by ISA-L in a small
// window (image_data.h) and, for 8 bits a sample, not interlaced and without tRNS, unfiltered
// here row by row into the reduction: the pixels libpng would give, without zlib's slower
// inflate and libpng's row transforms. Image data that turns out not to end right is left to
// libpng, as is every other PNG.

uint8_t Paeth(int left, int up, int upLeft) {
  const int p = left + up - upLeft;
  const int toLeft = std::abs(p - left), toUp = std::abs(p - up), toUpLeft = std::abs(p - upLeft);
  if (toLeft <= toUp && toLeft <= toUpLeft) return static_cast<uint8_t>(left);
  return static_cast<uint8_t>(toUp <= toUpLeft ? up : upLeft);
}

// Undoes a row's filter in place; prior is the row above, unfiltered (zeros above the first).
// The pixel to the left is carried in locals, not read back from the row just written.
template <size_t kBpp>
void Unfilter(uint8_t filter, uint8_t* row, const uint8_t* prior, size_t n) {
  uint8_t left[kBpp] = {}, upLeft[kBpp] = {};
  switch (filter) {
    case 1:
      for (size_t i = 0; i < n; i += kBpp) {
        for (size_t c = 0; c < kBpp; ++c)
          left[c] = row[i + c] = static_cast<uint8_t>(row[i + c] + left[c]);
      }
      break;
    case 2: {
      // Sixteen bytes at a time: GCC's -O2 leaves this loop a byte at a time.
      using Lanes = uint8_t __attribute__((vector_size(16)));
      size_t i = 0;
      for (; i + sizeof(Lanes) <= n; i += sizeof(Lanes)) {
        Lanes a, b;
        std::memcpy(&a, row + i, sizeof a);
        std::memcpy(&b, prior + i, sizeof b);
        a += b;
        std::memcpy(row + i, &a, sizeof a);
      }
      for (; i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + prior[i]);
      break;
    }
    case 3:
      for (size_t i = 0; i < n; i += kBpp) {
        for (size_t c = 0; c < kBpp; ++c) {
          left[c] = row[i + c] = static_cast<uint8_t>(row[i + c] + (left[c] + prior[i + c]) / 2);
        }
      }
      break;
    case 4:
      for (size_t i = 0; i < n; i += kBpp) {
        for (size_t c = 0; c < kBpp; ++c) {
          const uint8_t up = prior[i + c];
          left[c] = row[i + c] = static_cast<uint8_t>(row[i + c] + Paeth(left[c], up, upLeft[c]));
          upLeft[c] = up;
        }
      }
      break;
    default:  // 0; nothing else gets past the check of the filter bytes
      break;
  }
}

// Takes the inflated bytes as they come, a row at a time into the reducer.
class PngRowReader {
 public:
  PngRowReader(uint32_t width, uint32_t channels, Reducer& reducer)
      : m_channels(channels),
        m_reducer(reducer),
        m_row(1 + size_t{width} * m_channels),
        m_prior(m_row.size(), 0) {}

  static void Take(void* self, const uint8_t* bytes, size_t n) {
    static_cast<PngRowReader*>(self)->Take(bytes, n);
  }

 private:
  void Take(const uint8_t* bytes, size_t n) {
    while (n > 0) {
      const size_t part = std::min(n, m_row.size() - m_filled);
      std::memcpy(&m_row[m_filled], bytes, part);
      m_filled += part;
      bytes += part;
      n -= part;
      if (m_filled == m_row.size()) Row();
    }
  }

  void Row() {
    uint8_t* row = &m_row[1];
    const uint8_t* prior = &m_prior[1];
    const size_t n = m_row.size() - 1;
    switch (m_channels) {
      case 1:
        Unfilter<1>(m_row[0], row, prior, n);
        m_reducer.AddRowOf<1>(m_y++, row);
        break;
      case 2:
        Unfilter<2>(m_row[0], row, prior, n);
        m_reducer.AddRowOf<2>(m_y++, row);
        break;
      case 3:
        Unfilter<3>(m_row[0], row, prior, n);
        m_reducer.AddRowOf<3>(m_y++, row);
        break;
      default:
        Unfilter<4>(m_row[0], row, prior, n);
        m_reducer.AddRowOf<4>(m_y++, row);
        break;
    }
    m_row.swap(m_prior);
    m_filled = 0;
  }

  const uint32_t m_channels;
  Reducer& m_reducer;
  std::vector<uint8_t> m_row;    // the filter byte and the samples
  std::vector<uint8_t> m_prior;  // the row above, unfiltered
  size_t m_filled = 0;
  int32_t m_y = 0;
};

// A thumbnail without libpng, where the walk is sure of the PNG; nothing: ask libpng.
std::optional<Thumbnail> PngThumbnailWithoutLibpng(const uint8_t* data, size_t size, bool whole) {
  const std::optional<PngChunkWalk> walk = WalkPngChunks(data, size);
  if (!walk || !SizeRefusal(walk->width, walk->height).empty()) return std::nullopt;
  const IdatRun run{data, size, walk->firstIdat};
  const PngRowLayout layout = RowLayoutOf(walk->width, walk->height,
                                          uint32_t{walk->channels} * walk->depth, walk->interlaced);
  // A small one is only checked, never decoded: it serves as it is.
  if (whole && ServesAsIs(size, walk->width, walk->height)) {
    if (!InflatesToRows(run, layout)) return std::nullopt;
    return AsIs(walk->width, walk->height);
  }
  if (walk->depth != 8 || walk->interlaced || walk->transparency ||
      walk->colorType == PNG_COLOR_TYPE_PALETTE) {
    return std::nullopt;
  }
  const auto width = static_cast<int32_t>(walk->width);
  const auto height = static_cast<int32_t>(walk->height);
  Reducer reducer(width, height);
  PngRowReader rows(walk->width, walk->channels, reducer);
  if (!InflatesToRows(run, layout, {PngRowReader::Take, &rows})) return std::nullopt;
  return Finish(reducer, width, height);
}

// Interlaced images are decoded whole; up to this many pixels.
constexpr uint64_t kPngMaxInterlacedPixels = 16'000'000;

struct PngDecode {
  png_structp png = nullptr;
  png_infop info = nullptr;
  PngMemorySource input{};
  std::unique_ptr<Reducer> reducer;
  std::vector<uint8_t> pixels;
  std::vector<png_bytep> rows;
  std::string refusal;
  uint32_t width = 0, height = 0;
};

[[gnu::noinline]] void RunPngDecode(PngDecode& d) {
  png_structp png = d.png;
  png_infop info = d.info;
  png_set_read_fn(png, &d.input, ReadPngFromMemory);
  png_read_info(png, info);
  d.width = png_get_image_width(png, info);
  d.height = png_get_image_height(png, info);
  const uint32_t width = d.width, height = d.height;
  const bool interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
  d.refusal = SizeRefusal(width, height);
  if (d.refusal.empty() && interlaced && uint64_t{width} * height > kPngMaxInterlacedPixels) {
    d.refusal = "interlaced and larger than " + std::to_string(kPngMaxInterlacedPixels) + " pixels";
  }
  if (!d.refusal.empty()) return;
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != size_t{width} * 4) png_error(png, "unexpected row layout");
  d.reducer = std::make_unique<Reducer>(static_cast<int32_t>(width), static_cast<int32_t>(height));
  if (passes > 1) {
    d.pixels.resize(size_t{width} * height * 4);
    d.rows.resize(height);
    for (uint32_t y = 0; y < height; ++y) d.rows[y] = &d.pixels[size_t{y} * width * 4];
    png_read_image(png, d.rows.data());
    for (uint32_t y = 0; y < height; ++y) d.reducer->AddRow(static_cast<int32_t>(y), d.rows[y]);
  } else {
    d.pixels.resize(size_t{width} * 4);
    for (uint32_t y = 0; y < height; ++y) {
      png_read_row(png, d.pixels.data(), nullptr);
      d.reducer->AddRow(static_cast<int32_t>(y), d.pixels.data());
    }
  }
}

// whole: data is a file of its own (so it may serve as its own thumbnail), not a part of one.
Thumbnail PngThumbnail(const uint8_t* data, size_t size, bool whole = true) {
  if (std::optional<Thumbnail> t = PngThumbnailWithoutLibpng(data, size, whole)) return *t;
  PngDecode d;
  d.input = {data, size, 0};
  d.png = CreateBoundedPngReader();
  d.info = d.png ? png_create_info_struct(d.png) : nullptr;
  if (d.info == nullptr) {
    png_destroy_read_struct(&d.png, nullptr, nullptr);
    return Placeholder("libpng could not start");
  }
  if (setjmp(png_jmpbuf(d.png)) != 0) {
    png_destroy_read_struct(&d.png, &d.info, nullptr);
    return Placeholder("libpng could not decode it");
  }
  RunPngDecode(d);
  png_destroy_read_struct(&d.png, &d.info, nullptr);
  if (!d.refusal.empty()) return Placeholder(d.refusal);
  if (whole && ServesAsIs(d.input.size, d.width, d.height)) return AsIs(d.width, d.height);
  return Finish(*d.reducer, static_cast<int32_t>(d.width), static_cast<int32_t>(d.height));
}

// --- GIF ------------------------------------------------------------------------------------

struct GifInput {
  const uint8_t* data;
  size_t size;
  size_t position;
};

// giflib takes what there is, and finds a short read itself.
int ReadGifData(GifFileType* gif, GifByteType* out, int count) {
  auto* in = static_cast<GifInput*>(gif->UserData);
  const size_t n = std::min(static_cast<size_t>(std::max(count, 0)), in->size - in->position);
  if (n > 0) std::memcpy(out, in->data + in->position, n);  // no bytes may come with no data
  in->position += n;
  return static_cast<int>(n);
}

struct GifCloser {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};

// The frame's rows as they lie in the file, for an interlaced frame: every 8th from 0, every
// 8th from 4, every 4th from 2, every 2nd from 1.
std::vector<int32_t> GifRowOrder(int32_t height, bool interlaced) {
  std::vector<int32_t> order;
  order.reserve(static_cast<size_t>(height));
  if (!interlaced) {
    for (int32_t y = 0; y < height; ++y) order.push_back(y);
    return order;
  }
  const int32_t start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass) {
    for (int32_t y = start[pass]; y < height; y += step[pass]) order.push_back(y);
  }
  return order;
}

Thumbnail GifThumbnail(const uint8_t* data, size_t size) {
  GifInput input{data, size, 0};
  int error = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&input, ReadGifData, &error));
  if (!gif) return Placeholder(std::string("giflib could not read it: ") + GifErrorString(error));
  const int32_t screenWidth = gif->SWidth, screenHeight = gif->SHeight;
  std::string refusal = SizeRefusal(static_cast<uint64_t>(std::max(screenWidth, 0)),
                                    static_cast<uint64_t>(std::max(screenHeight, 0)));
  if (!refusal.empty()) return Placeholder(refusal);
  int transparent = -1;
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR || type == TERMINATE_RECORD_TYPE) {
      return Placeholder("no frame giflib could read");
    }
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) {
        return Placeholder("giflib could not read an extension");
      }
      if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4 && (block[1] & 1)) {
        transparent = block[4];
      }
      while (block != nullptr) {
        if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) {
          return Placeholder("giflib could not read an extension");
        }
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return Placeholder("a broken frame header");
    break;
  }
  const GifImageDesc& frame = gif->Image;
  const ColorMapObject* colors = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
  if (colors == nullptr) return Placeholder("no colour table");
  refusal = SizeRefusal(static_cast<uint64_t>(std::max(frame.Width, 0)),
                        static_cast<uint64_t>(std::max(frame.Height, 0)));
  if (!refusal.empty()) return Placeholder(refusal);
  // The first frame's indices, read a row at a time: the bytes decide how many rows arrive.
  std::vector<uint8_t> indices;
  const std::vector<int32_t> order = GifRowOrder(frame.Height, frame.Interlace);
  std::vector<uint8_t> line(static_cast<size_t>(frame.Width));
  std::vector<std::vector<uint8_t>> rows(static_cast<size_t>(frame.Height));
  for (const int32_t y : order) {
    if (DGifGetLine(gif.get(), line.data(), frame.Width) == GIF_ERROR) {
      return Placeholder("the first frame's data ends early or is broken");
    }
    rows[y] = line;
  }
  Reducer reducer(screenWidth, screenHeight);
  std::vector<uint8_t> rgba(static_cast<size_t>(screenWidth) * 4);
  for (int32_t y = 0; y < screenHeight; ++y) {
    std::fill(rgba.begin(), rgba.end(), 0);
    const int32_t fy = y - frame.Top;
    if (fy >= 0 && fy < frame.Height) {
      for (int32_t fx = 0; fx < frame.Width; ++fx) {
        const int32_t x = frame.Left + fx;
        const uint8_t index = rows[fy][fx];
        if (x < 0 || x >= screenWidth || index == transparent || index >= colors->ColorCount) {
          continue;
        }
        const GifColorType& c = colors->Colors[index];
        uint8_t* p = &rgba[4 * x];
        p[0] = c.Red, p[1] = c.Green, p[2] = c.Blue, p[3] = 255;
      }
    }
    reducer.AddRow(y, rgba.data());
  }
  return Finish(reducer, screenWidth, screenHeight);
}

// --- BMP ------------------------------------------------------------------------------------

Thumbnail LibraryThumbnail(bool (*read)(const uint8_t*, uint64_t, uint64_t,
                                        void (*)(void*, uint32_t, const uint8_t*), void*, uint32_t&,
                                        uint32_t&, const char*&),
                           uint64_t maxPixels, const char* library, const uint8_t* data,
                           size_t size);

// Rows through the carve's own reading of the layout; JPEG and PNG pixel data through theirs.
Thumbnail BmpThumbnail(const uint8_t* data, size_t size) {
  BmpLayout layout;
  BmpRefusal why = BmpRefusal::kNone;
  if (!ReadBmpLayout(data, size, layout, &why)) {
    switch (why) {
      case BmpRefusal::kShortFileHeader:
      case BmpRefusal::kShortInfoHeader:
        return Placeholder("the bitmap's headers end early");
      case BmpRefusal::kFileSize:
      case BmpRefusal::kPixelsPastFileSize:
      case BmpRefusal::kPixelsPastEnd:
        return Placeholder("the pixels run past the end of the file");
      default:
        return Placeholder("the bitmap's headers are damaged");
    }
  }
  if (layout.pixels == BmpPixels::kJpeg || layout.pixels == BmpPixels::kPng) {
    const uint64_t end = std::min<uint64_t>(size, layout.limit);
    const uint8_t* pixels = data + layout.pixelOffset;
    const size_t bytes = static_cast<size_t>(end - layout.pixelOffset);
    return layout.pixels == BmpPixels::kJpeg ? JpegThumbnail(pixels, bytes, false, false)
                                             : PngThumbnail(pixels, bytes, false);
  }
  const uint64_t rows =
      layout.height < 0 ? 0 - uint64_t(int64_t{layout.height}) : uint64_t(layout.height);
  if (std::string refusal = SizeRefusal(uint64_t(layout.width), rows); !refusal.empty()) {
    return Placeholder(refusal);
  }
  return LibraryThumbnail(ReadBmpRowsWith, kThumbnailMaxPixels, "the bitmap", data, size);
}

// --- WebP -----------------------------------------------------------------------------------

struct DemuxerDelete {
  void operator()(WebPDemuxer* demux) const { WebPDemuxDelete(demux); }
};

// The first frame (the image of a still file), decoded by libwebp straight to the thumbnail's
// size.
Thumbnail WebpThumbnail(const uint8_t* data, size_t size) {
  const WebPData bytes = {data, size};
  const std::unique_ptr<WebPDemuxer, DemuxerDelete> demux(WebPDemux(&bytes));
  WebPData first = bytes;
  if (demux) {
    WebPIterator frame;
    if (!WebPDemuxGetFrame(demux.get(), 1, &frame)) return Placeholder("the file holds no frame");
    first = frame.fragment;
    WebPDemuxReleaseIterator(&frame);
  } else if (size % 2 == 0) {
    // An odd length is a still image whose last chunk lacks its pad byte, which the demuxer
    // wants and the still decoder (given the whole file) does not.
    return Placeholder("libwebp could not read the container");
  }
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config) ||
      WebPGetFeatures(first.bytes, first.size, &config.input) != VP8_STATUS_OK) {
    return Placeholder("libwebp could not read the frame's header");
  }
  const int32_t width = config.input.width;
  const int32_t height = config.input.height;
  const std::string refusal =
      SizeRefusal(static_cast<uint64_t>(width), static_cast<uint64_t>(height));
  if (!refusal.empty()) return Placeholder(refusal);
  int32_t sizedWidth = 0, sizedHeight = 0;
  ThumbnailSides(width, height, sizedWidth, sizedHeight);
  config.output.colorspace = MODE_RGBA;
  config.options.use_scaling = 1;
  config.options.scaled_width = sizedWidth;
  config.options.scaled_height = sizedHeight;
  if (WebPDecode(first.bytes, first.size, &config) != VP8_STATUS_OK) {
    WebPFreeDecBuffer(&config.output);
    return Placeholder("libwebp could not decode it");
  }
  const WebPRGBABuffer& rgba = config.output.u.RGBA;
  Reducer reducer(sizedWidth, sizedHeight);
  for (int32_t y = 0; y < sizedHeight; ++y) {
    reducer.AddRow(y, rgba.rgba + static_cast<size_t>(y) * static_cast<size_t>(rgba.stride));
  }
  WebPFreeDecBuffer(&config.output);
  return Finish(reducer, width, height);
}

// --- ICO and CUR ----------------------------------------------------------------------------

// The largest image of the directory (by the sides its own header stores), through the PNG and
// bitmap thumbnails: a bitmap gets the file header it lacks and its colour rows' height.
Thumbnail IconThumbnail(const uint8_t* data, size_t size) {
  IconDirectory directory;
  if (!ReadIconDirectory(data, size, size, directory, nullptr)) {
    return Placeholder("the icon's directory is damaged");
  }
  constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  const IconImage* largest = nullptr;
  uint64_t largestArea = 0;
  for (int i = 0; i < directory.count; ++i) {
    const IconImage& image = directory.images[i];
    const uint8_t* p = data + image.offset;
    const bool png = std::memcmp(p, kPngSignature, sizeof kPngSignature) == 0;
    if (png && image.size < 24) continue;
    const uint64_t area = png ? uint64_t{LoadBe32(p + 16)} * LoadBe32(p + 20)
                              : uint64_t{LoadLe32(p + 4)} * (LoadLe32(p + 8) / 2);
    if (largest == nullptr || area > largestArea) largest = &image, largestArea = area;
  }
  if (largest == nullptr) return Placeholder("the icon holds no image");
  const uint8_t* p = data + largest->offset;
  if (std::memcmp(p, kPngSignature, sizeof kPngSignature) == 0) {
    return PngThumbnail(p, largest->size, false);
  }
  // The colour rows as a bitmap file, read as the icon's measurement reads them.
  const std::optional<IconBitmap> bitmap = ReadIconBitmap(p, largest->size);
  if (!bitmap) return Placeholder("the icon's bitmap is damaged");
  std::vector<uint8_t> file(IconBitmap::kFileHeaderBytes + size_t{largest->size});
  std::copy(bitmap->fileHeader, bitmap->fileHeader + IconBitmap::kFileHeaderBytes, file.begin());
  std::memcpy(file.data() + IconBitmap::kFileHeaderBytes, p, largest->size);
  StoreLe32(file.data() + IconBitmap::kFileHeaderBytes + IconBitmap::kHeightField,
            static_cast<uint32_t>(bitmap->colourHeight));
  return BmpThumbnail(file.data(), file.size());
}

// --- TIFF, its raws, HEIC and AVIF: through their libraries, row by row -------------------

// A reducer made once the library has said the decoded image's size.
struct LateReducer {
  std::unique_ptr<Reducer> reducer;
  uint32_t width = 0;
  uint32_t height = 0;
};

void AddLateRow(void* context, uint32_t y, const uint8_t* rgba) {
  auto* late = static_cast<LateReducer*>(context);
  if (!late->reducer) {
    late->reducer = std::make_unique<Reducer>(static_cast<int32_t>(late->width),
                                              static_cast<int32_t>(late->height));
  }
  late->reducer->AddRow(static_cast<int32_t>(y), rgba);
}

// The decode holds the whole image (and its planes) at once: fewer pixels than the others.
constexpr uint64_t kHeifThumbnailMaxPixels = kThumbnailMaxLibraryMemory / 8;

using RowReader = bool (*)(const uint8_t*, uint64_t, uint64_t,
                           void (*)(void*, uint32_t, const uint8_t*), void*, uint32_t&, uint32_t&,
                           const char*&);

Thumbnail LibraryThumbnail(RowReader read, uint64_t maxPixels, const char* library,
                           const uint8_t* data, size_t size) {
  LateReducer late;
  const char* why = "";
  uint32_t width = 0;
  uint32_t height = 0;
  struct Context {
    LateReducer* late;
    uint32_t* width;
    uint32_t* height;
  } context{&late, &width, &height};
  const auto row = [](void* c, uint32_t y, const uint8_t* rgba) {
    auto* ctx = static_cast<Context*>(c);
    ctx->late->width = *ctx->width;
    ctx->late->height = *ctx->height;
    AddLateRow(ctx->late, y, rgba);
  };
  if (!read(data, size, maxPixels, row, &context, width, height, why)) return Placeholder(why);
  if (!late.reducer) return Placeholder(std::string(library) + " gave no rows");
  return Finish(*late.reducer, static_cast<int32_t>(width), static_cast<int32_t>(height));
}

}  // namespace

Thumbnail MakeThumbnail(const uint8_t* data, size_t size, ImageKind kind) {
  switch (kind) {
    case IMAGE_JPEG:
      return JpegThumbnail(data, size);
    case IMAGE_PNG:
      return PngThumbnail(data, size);
    case IMAGE_GIF:
      return GifThumbnail(data, size);
    case IMAGE_BMP:
      return BmpThumbnail(data, size);
    case IMAGE_WEBP:
      return WebpThumbnail(data, size);
    case IMAGE_ICO:
    case IMAGE_CUR:
      return IconThumbnail(data, size);
    case IMAGE_TIFF:
    case IMAGE_DNG:
    case IMAGE_CR2:
      return LibraryThumbnail(ReadTiffRowsWith, kThumbnailMaxPixels, "libtiff", data, size);
    case IMAGE_HEIC:
    case IMAGE_AVIF:
      return LibraryThumbnail(ReadHeifRowsWith, kHeifThumbnailMaxPixels, "libheif", data, size);
    default:
      return Placeholder("a kind the gallery does not render");
  }
}
