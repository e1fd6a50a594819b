/*
 * Checks that JPEG measurement gives the same verdict, length, width, height and last error
 * whether or not a reference set-up is applied, and aborts on any difference. DeclaredPixels reads
 * only the frame header through libjpeg, so CompareWithReference can skip inputs whose declared
 * size exceeds kMaxDifferentialPixels before measuring. Measure then runs one fresh CxImage for
 * each way on the same exact-size copy. It also aborts if either image keeps pixels, or if the
 * reference way skipped entropy-coded data.
 */
#include "jpeg_differential.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "carve/jpeg/cx_image.h"
#include "carve/jpeg/jpeg_error.h"

namespace {

// libjpeg's header reader in a frame of its own, with nothing to destroy.
bool ReadHeader(jpeg_decompress_struct& cinfo, JpegErrorManager& err, const uint8_t* data,
                size_t size, uint64_t& pixels) {
  // The setjmp sits in its own frame, which holds no object with a destructor. An error that jumps
  // back here returns false and leaves pixels unset.
  if (setjmp(err.jump) != 0) return false;
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&cinfo, TRUE);
  // Widened to 64 bits before the multiply, so the product of two large dimensions cannot wrap.
  pixels = uint64_t{cinfo.image_width} * cinfo.image_height;
  return true;
}

struct Result {
  bool accepted = false;
  int32_t length = 0;
  int32_t width = 0;
  int32_t height = 0;
  char lastError[128] = {};
};

Result Measure(const std::vector<uint8_t>& data, void (*setUp)(CxImage& image)) {
  CxImage image;
  if (setUp != nullptr) setUp(image);
  Result r;
  r.accepted = image.MeasureJpeg(data.data(), static_cast<int32_t>(data.size()), r.length, r.width,
                                 r.height);
  std::snprintf(r.lastError, sizeof r.lastError, "%s", image.GetLastError());
  if (image.HasPixels()) std::abort();
  if (setUp != nullptr && image.GetEntropySkipped() != 0) std::abort();
  return r;
}

}  // namespace

uint64_t DeclaredPixels(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  JpegErrorManager err;
  InitJpegErrorManager(err);
  jpeg_decompress_struct cinfo{};
  cinfo.err = &err.pub;
  uint64_t pixels = 0;
  // Resetting pixels makes every failed header read give 0, and the destroy below runs on both
  // paths.
  if (!ReadHeader(cinfo, err, data, size, pixels)) pixels = 0;
  jpeg_destroy_decompress(&cinfo);
  return pixels;
}

void CompareWithReference(const uint8_t* data, size_t size, void (*reference)(CxImage& image)) {
  // MeasureJpeg takes an int32_t length, so a larger input is skipped rather than cut short.
  if (size > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return;
  if (DeclaredPixels(data, size) > kMaxDifferentialPixels) return;
  // An exact-size copy so that any read past the end is caught.
  const std::vector<uint8_t> copy(data, data + size);
  const Result fast = Measure(copy, nullptr);
  const Result slow = Measure(copy, reference);
  if (fast.accepted != slow.accepted || fast.length != slow.length || fast.width != slow.width ||
      fast.height != slow.height || std::strcmp(fast.lastError, slow.lastError) != 0) {
    std::abort();
  }
}
