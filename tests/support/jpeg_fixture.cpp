/*
 * Encodes JPEG fixtures with libjpeg into memory and edits encoded streams at marker level.
 * libjpeg's error_exit is replaced by JumpOut, which formats the message into ThrowingError and
 * longjmps back to the setjmp in Compress or CompressTables; the public caller then destroys the
 * compressor, frees the output buffer and throws with that message. FindSegment walks marker
 * segments from after the start marker up to the first scan header, and the With functions use it
 * to patch the frame size or repeat, drop or duplicate segments, re-appending the end marker.
 * HostileJpeg writes a tiny stream by hand.
 */
#include "tests/support/jpeg_fixture.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <jpeglib.h>

namespace {

// pub comes first, so the error pointer libjpeg holds, which points at pub, can be cast back to
// the whole struct in JumpOut.
struct ThrowingError {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Must not return to libjpeg: the message is formatted into the struct before the jump, because
// the caller reads it after setjmp reports the failure.
[[noreturn]] void JumpOut(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ThrowingError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

int Components(JpegColor color) {
  switch (color) {
    case JpegColor::kGrey:
      return 1;
    case JpegColor::kCmyk:
      return 4;
    case JpegColor::kFiveComponents:
      return 5;
    case JpegColor::kRgb:
      break;
  }
  return 3;
}

J_COLOR_SPACE InputSpace(JpegColor color) {
  switch (color) {
    case JpegColor::kGrey:
      return JCS_GRAYSCALE;
    case JpegColor::kCmyk:
      return JCS_CMYK;
    case JpegColor::kFiveComponents:
      return JCS_UNKNOWN;
    case JpegColor::kRgb:
      break;
  }
  return JCS_RGB;
}

uint8_t DefaultSample(int x, int y, int c) {
  return static_cast<uint8_t>((x * 5 + y * 3 + c * 70) & 0xFF);
}

// The libjpeg calls, in one frame with nothing to destroy, so a jump out of the library is safe.
bool Compress(jpeg_compress_struct& cinfo, ThrowingError& err, const JpegRecipe& recipe,
              JSAMPROW row, unsigned char** out, unsigned long* size, int* scans) {
  // setjmp returns 0 on the way in and nonzero when JumpOut jumps back, which ends the attempt
  // with false.
  if (setjmp(err.jump) != 0) return false;
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, out, size);
  const int components = Components(recipe.color);
  cinfo.image_width = static_cast<JDIMENSION>(recipe.width);
  cinfo.image_height = static_cast<JDIMENSION>(recipe.height);
  cinfo.input_components = components;
  cinfo.in_color_space = InputSpace(recipe.color);
  // jpeg_set_defaults derives the component setup from in_color_space, so the space must be set
  // first.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, recipe.quality, TRUE);
  for (int i = 0; i < cinfo.num_components; ++i) {
    cinfo.comp_info[i].h_samp_factor = 1;
    cinfo.comp_info[i].v_samp_factor = 1;
  }
  // Every component is first set to 1-by-1; making only the first one 2-by-2 halves the other two
  // in both directions.
  if (recipe.color == JpegColor::kRgb && recipe.subsample420) {
    cinfo.comp_info[0].h_samp_factor = 2;
    cinfo.comp_info[0].v_samp_factor = 2;
  }
  cinfo.arith_code = recipe.arithmetic ? TRUE : FALSE;
  cinfo.restart_interval = recipe.restartInterval;
  if (recipe.progressive) jpeg_simple_progression(&cinfo);
  // A scan holds at most four components: the first four go in one scan, the rest in one
  // scan each.
  jpeg_scan_info script[MAX_COMPONENTS];
  // Only for sequential files, since jpeg_simple_progression supplies its own script: five
  // components give one scan of components 0 to 3 and one of component 4, two scans.
  if (!recipe.progressive && components > MAX_COMPS_IN_SCAN) {
    script[0] = jpeg_scan_info{MAX_COMPS_IN_SCAN, {0, 1, 2, 3}, 0, 63, 0, 0};
    for (int i = MAX_COMPS_IN_SCAN; i < components; ++i) {
      script[i - MAX_COMPS_IN_SCAN + 1] = jpeg_scan_info{1, {i, 0, 0, 0}, 0, 63, 0, 0};
    }
    cinfo.scan_info = script;
    cinfo.num_scans = components - MAX_COMPS_IN_SCAN + 1;
  }
  // Without this, libjpeg writes its JFIF marker after the start marker.
  if (!recipe.jfif) cinfo.write_JFIF_header = FALSE;
  jpeg_start_compress(&cinfo, TRUE);
  // Markers can be written only after jpeg_start_compress and before the first scanline.
  if (!recipe.app1.empty()) {
    jpeg_write_marker(&cinfo, JPEG_APP0 + 1, recipe.app1.data(),
                      static_cast<unsigned>(recipe.app1.size()));
  }
  *scans = cinfo.num_scans;
  // The row buffer holds width times components samples; the caller sizes it for five, the most
  // Components returns.
  while (cinfo.next_scanline < cinfo.image_height) {
    const int y = static_cast<int>(cinfo.next_scanline);
    for (int x = 0; x < recipe.width; ++x) {
      for (int c = 0; c < components; ++c) {
        row[x * components + c] = recipe.sample ? recipe.sample(x, y, c) : DefaultSample(x, y, c);
      }
    }
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  return true;
}

// Writes only the tables between start and end markers, so no image size is set.
bool CompressTables(jpeg_compress_struct& cinfo, ThrowingError& err, unsigned char** out,
                    unsigned long* size) {
  if (setjmp(err.jump) != 0) return false;
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, out, size);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_write_tables(&cinfo);
  return true;
}

}  // namespace

JpegFixture EncodeJpeg(const JpegRecipe& recipe) {
  ThrowingError err;
  jpeg_compress_struct cinfo{};
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = JumpOut;
  // Five samples a pixel, the most any JpegColor needs.
  std::vector<JSAMPLE> row(static_cast<size_t>(recipe.width) * 5);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  JpegFixture fixture;
  const bool ok = Compress(cinfo, err, recipe, row.data(), &out, &size, &fixture.scans);
  // jpeg_mem_dest's buffer stays with the caller after destroy, hence the free; on failure out may
  // still be null, and free does nothing then.
  jpeg_destroy_compress(&cinfo);
  if (ok) fixture.bytes.assign(out, out + size);
  std::free(out);
  // Thrown only after cleanup, so the compressor and buffer are released on either path.
  if (!ok) throw std::runtime_error(std::string("the JPEG compressor refused: ") + err.message);
  return fixture;
}

Bytes EncodeJpegTablesOnly() {
  ThrowingError err;
  jpeg_compress_struct cinfo{};
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = JumpOut;
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const bool ok = CompressTables(cinfo, err, &out, &size);
  jpeg_destroy_compress(&cinfo);
  Bytes bytes;
  if (ok) bytes.assign(out, out + size);
  std::free(out);
  if (!ok) throw std::runtime_error(std::string("the JPEG compressor refused: ") + err.message);
  return bytes;
}

Bytes MakeExifPayload(const Bytes& thumbnail, bool bigEndian) {
  // "Exif\0\0", then a TIFF header pointing at IFD0 (no entries) whose next-IFD link leads to
  // IFD1 with the two thumbnail tags; the thumbnail follows. Offsets count from the TIFF header.
  Bytes out = {'E', 'x', 'i', 'f', 0, 0};
  auto put16 = [&](uint32_t v) {
    const auto low = static_cast<uint8_t>(v), high = static_cast<uint8_t>(v >> 8);
    out.push_back(bigEndian ? high : low);
    out.push_back(bigEndian ? low : high);
  };
  auto put32 = [&](uint32_t v) {
    put16(bigEndian ? v >> 16 : v & 0xFFFF);
    put16(bigEndian ? v & 0xFFFF : v >> 16);
  };
  out.push_back(bigEndian ? 'M' : 'I');
  out.push_back(bigEndian ? 'M' : 'I');
  put16(42);
  put32(8);   // IFD0 at 8
  put16(0);   // IFD0: no entries
  put32(14);  // IFD1 at 14
  put16(2);   // IFD1: two entries
  // IFD1 starts at 14; its 2-byte count, two 12-byte entries and 4-byte link put the thumbnail at
  // 44 from the TIFF header, byte 50 of the output.
  const uint32_t thumbnailAt = 14 + 2 + 2 * 12 + 4;
  put16(0x0201);  // JPEGInterchangeFormat
  // Type 4, count 1: a single 32-bit value held in the entry itself.
  put16(4);
  put32(1);
  put32(thumbnailAt);
  put16(0x0202);  // JPEGInterchangeFormatLength
  put16(4);
  put32(1);
  put32(static_cast<uint32_t>(thumbnail.size()));
  put32(0);  // no further IFD
  for (const uint8_t b : thumbnail) out.push_back(b);
  return out;
}

// A stable pseudo-photo sample: a hash of x and y gives noise from -12 to 11 on a per-channel
// gradient, clamped to 0..255; x 8, y 16, channel 0 gives base 4 plus noise.
uint8_t PhotoSample(int x, int y, int c) {
  const unsigned h =
      (static_cast<unsigned>(x) * 73856093u) ^ (static_cast<unsigned>(y) * 19349663u);
  const int texture = static_cast<int>((h >> 7) % 24) - 12;
  const int base = (c == 0) ? x / 4 + y / 8 : (c == 1) ? 128 + (x - y) / 6 : 200 - y / 5;
  const int v = (base & 0x1FF) + texture;
  return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

namespace {

constexpr uint8_t kSof0 = 0xC0;
constexpr uint8_t kSof2 = 0xC2;
constexpr uint8_t kSof9 = 0xC9;
constexpr uint8_t kSof10 = 0xCA;
constexpr uint8_t kSos = 0xDA;

// The big-endian length counts its own two bytes but not the marker, so the next marker is at at +
// 2 + length.
size_t SegmentLength(const Bytes& b, size_t at) {
  return static_cast<size_t>(b[at + 2] << 8 | b[at + 3]);
}

// Baseline, progressive, and their arithmetic-coded forms.
size_t FindFrameHeader(const Bytes& jpeg) {
  // Markers are tried in this order, each searched across all headers; the first one found wins.
  for (const uint8_t marker : {kSof0, kSof2, kSof9, kSof10}) {
    const size_t at = FindSegment(jpeg, marker);
    if (at != kNoSegment) return at;
  }
  return kNoSegment;
}

// The end marker's offset: the encoder puts it last.
size_t EndMarker(const Bytes& jpeg) {
  if (jpeg.size() < 4 || jpeg[jpeg.size() - 2] != 0xFF || jpeg.back() != 0xD9) {
    throw std::runtime_error("fixture does not end with an end marker");
  }
  return jpeg.size() - 2;
}

}  // namespace

size_t FindSegment(const Bytes& jpeg, uint8_t marker) {
  // Starts after the 2-byte start marker and stops at a byte other than 0xFF or when too few bytes
  // remain; the marker test comes before the scan test, so asking for the scan header finds the
  // first one.
  size_t at = 2;
  while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF) {
    if (jpeg[at + 1] == marker) return at;
    if (jpeg[at + 1] == kSos) break;  // entropy data follows
    at += 2 + SegmentLength(jpeg, at);
  }
  return kNoSegment;
}

Bytes WithDeclaredSize(Bytes jpeg, uint16_t width, uint16_t height) {
  const size_t sof = FindFrameHeader(jpeg);
  if (sof == kNoSegment) throw std::runtime_error("fixture has no frame header");
  // After marker, length and the precision byte, height then width follow as big-endian 16-bit
  // values.
  jpeg[sof + 5] = static_cast<uint8_t>(height >> 8);
  jpeg[sof + 6] = static_cast<uint8_t>(height);
  jpeg[sof + 7] = static_cast<uint8_t>(width >> 8);
  jpeg[sof + 8] = static_cast<uint8_t>(width);
  return jpeg;
}

Bytes WithLastScanRepeated(const Bytes& jpeg, int extra) {
  const size_t end = EndMarker(jpeg);
  // In entropy data 0xFF is followed by 0x00 or a restart code, so FF DA is a scan header.
  size_t last = FindSegment(jpeg, kSos);
  if (last == kNoSegment) throw std::runtime_error("fixture has no scan");
  // Keeps the last scan header before the end marker.
  for (size_t i = last; i + 1 < end; ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == kSos) last = i;
  }
  // The original is kept up to its end marker, so extra 2 gives three copies of the last scan in
  // all; extra 0 or less adds none.
  Bytes out(jpeg.begin(), jpeg.begin() + static_cast<ptrdiff_t>(end));
  for (int i = 0; i < extra; ++i) {
    out.insert(out.end(), jpeg.begin() + static_cast<ptrdiff_t>(last),
               jpeg.begin() + static_cast<ptrdiff_t>(end));
  }
  out.push_back(0xFF);
  out.push_back(0xD9);
  return out;
}

Bytes WithoutLastScan(const Bytes& jpeg) {
  const size_t end = EndMarker(jpeg);
  size_t last = FindSegment(jpeg, kSos);
  if (last == kNoSegment) throw std::runtime_error("fixture has no scan");
  for (size_t i = last; i + 1 < end; ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == kSos) last = i;
  }
  // Cuts at the last scan header; a one-scan file is left with no scan at all.
  Bytes out(jpeg.begin(), jpeg.begin() + static_cast<ptrdiff_t>(last));
  out.push_back(0xFF);
  out.push_back(0xD9);
  return out;
}

Bytes WithSecondFrameHeader(const Bytes& jpeg) {
  const size_t sof = FindFrameHeader(jpeg);
  if (sof == kNoSegment) throw std::runtime_error("fixture has no frame header");
  const size_t end = EndMarker(jpeg);
  Bytes out(jpeg.begin(), jpeg.begin() + static_cast<ptrdiff_t>(end));
  const auto segment = jpeg.begin() + static_cast<ptrdiff_t>(sof);
  // A copy of the whole frame header segment, 2 + its length bytes, placed after the scans.
  out.insert(out.end(), segment, segment + static_cast<ptrdiff_t>(2 + SegmentLength(jpeg, sof)));
  out.push_back(0xFF);
  out.push_back(0xD9);
  return out;
}

// The stream ends after one byte of scan data, with no end marker.
Bytes HostileJpeg(uint16_t width, uint16_t height, bool progressive) {
  const auto hi = [](uint16_t v) { return static_cast<uint8_t>(v >> 8); };
  const auto lo = [](uint16_t v) { return static_cast<uint8_t>(v); };
  Bytes b = {0xFF, 0xD8};
  // Quantisation table 0, all ones.
  const Bytes dqt = {0xFF, 0xDB, 0x00, 0x43, 0x00};
  b.insert(b.end(), dqt.begin(), dqt.end());
  // Length 0x43 is 67: 2 length bytes, 1 table byte and 64 entries.
  b.insert(b.end(), 64, 0x01);
  // The frame: 8 bits, height, width, components 1 (2×2), 2 and 3 (1×1), all on table 0.
  const Bytes sof = {0xFF,       progressive ? kSof2 : kSof0,
                     0x00,       0x11,
                     0x08,       hi(height),
                     lo(height), hi(width),
                     lo(width),  0x03,
                     0x01,       0x22,
                     0x00,       0x02,
                     0x11,       0x00,
                     0x03,       0x11,
                     0x00};
  // Length 0x11 is 17: 2 + 1 precision + 4 size + 1 count + 3 components of 3 bytes.
  b.insert(b.end(), sof.begin(), sof.end());
  // One-code Huffman tables: DC table 0 codes "0" as category 0, AC table 0 codes "0" as the
  // end of block, so a block takes two bits (one in a DC scan).
  const Bytes dht = {0xFF, 0xC4, 0x00, 0x26};
  // Length 0x26 is 38: 2 + two tables of 1 class byte, 16 counts and 1 symbol.
  b.insert(b.end(), dht.begin(), dht.end());
  for (const uint8_t tableClass : {uint8_t{0x00}, uint8_t{0x10}}) {
    b.push_back(tableClass);
    b.push_back(1);  // one code of length 1
    b.insert(b.end(), 15, 0x00);
    b.push_back(0x00);  // its symbol
  }
  // The scan: all three components on tables 0; spectral range 0..63, or 0..0 for the DC scan.
  const Bytes sos = {0xFF,
                     kSos,
                     0x00,
                     0x0C,
                     0x03,
                     0x01,
                     0x00,
                     0x02,
                     0x00,
                     0x03,
                     0x00,
                     0x00,
                     static_cast<uint8_t>(progressive ? 0 : 63),
                     0x00};
  // Length 0x0C is 12: 2 + 1 count + 3 component pairs + 3 spectral and approximation bytes.
  b.insert(b.end(), sos.begin(), sos.end());
  b.push_back(0x00);  // the one byte of scan data
  return b;
}

// Every field other than the size keeps JpegRecipe's default.
JpegRecipe Recipe(int width, int height) {
  JpegRecipe recipe;
  recipe.width = width;
  recipe.height = height;
  return recipe;
}

// Throws like EncodeJpeg when the compressor refuses.
Bytes Encode(const JpegRecipe& recipe) {
  return EncodeJpeg(recipe).bytes;
}
