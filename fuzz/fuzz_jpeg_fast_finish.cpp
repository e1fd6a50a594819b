// JPEG measurement that stops once its input is exhausted must give, on any input, the verdict,
// length, size and refusal reason of the decode that goes on through the library's filler.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "carve/jpeg/cx_image.h"
#include "declared_pixels.h"

namespace {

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return 0;
  if (DeclaredPixels(data, size) > kMaxDifferentialPixels) return 0;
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
