// JPEG measurement that stops once its input is exhausted must give, on any input, the verdict,
// length, size and refusal reason of the decode that goes on through the library's filler.
// Inputs declaring more than kMaxPixels are left to fuzz_measure_jpeg: decoding their filler is
// the very cost the early end avoids, and would only slow the search.
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "carve/jpeg/cx_image.h"
#include "carve/jpeg/jpeg_error.h"

namespace {

constexpr uint64_t kMaxPixels = uint64_t{1} << 26;  // 8192 × 8192

struct Result {
  bool accepted = false;
  int32_t length = 0;
  int32_t width = 0;
  int32_t height = 0;
  char lastError[128] = {};
};

Result Measure(const std::vector<uint8_t>& data, bool decodeFiller) {
  CxImage image;
  image.SetDecodeFiller(decodeFiller);
  Result r;
  r.accepted = image.MeasureJpeg(data.data(), static_cast<int32_t>(data.size()), r.length, r.width,
                                 r.height);
  std::snprintf(r.lastError, sizeof r.lastError, "%s", image.GetLastError());
  if (image.HasPixels()) std::abort();
  return r;
}

// libjpeg's header reader in a frame of its own, with nothing to destroy.
bool ReadHeader(jpeg_decompress_struct& cinfo, JpegErrorManager& err, const uint8_t* data,
                size_t size, uint64_t& pixels) {
  if (setjmp(err.jump) != 0) return false;
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&cinfo, TRUE);
  pixels = uint64_t{cinfo.image_width} * cinfo.image_height;
  return true;
}

// The pixels the frame header declares; 0 when the header does not read.
uint64_t DeclaredPixels(const uint8_t* data, size_t size) {
  JpegErrorManager err;
  InitJpegErrorManager(err);
  jpeg_decompress_struct cinfo{};
  cinfo.err = &err.pub;
  uint64_t pixels = 0;
  if (!ReadHeader(cinfo, err, data, size, pixels)) pixels = 0;
  jpeg_destroy_decompress(&cinfo);
  return pixels;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return 0;
  if (size > 0 && DeclaredPixels(data, size) > kMaxPixels) return 0;
  // An exact-size copy so that any read past the end is caught.
  const std::vector<uint8_t> copy(data, data + size);
  const Result fast = Measure(copy, false);
  const Result full = Measure(copy, true);
  if (fast.accepted != full.accepted || fast.length != full.length || fast.width != full.width ||
      fast.height != full.height || std::strcmp(fast.lastError, full.lastError) != 0) {
    std::abort();
  }
  return 0;
}
