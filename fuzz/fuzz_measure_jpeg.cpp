// JPEG measurement must read nothing outside the bytes it is given, fail cleanly on any
// input, and never report a length beyond them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

#include "carve/jpeg/cx_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return 0;
  // An exact-size copy so that any read past the end is caught.
  std::vector<uint8_t> copy(data, data + size);
  CxImage image;
  int32_t length = 0;
  int32_t width = 0;
  int32_t height = 0;
  const auto remaining = static_cast<int32_t>(size);
  if (image.MeasureJpeg(copy.data(), remaining, length, width, height) &&
      (length <= 0 || length > remaining || width <= 0 || height <= 0)) {
    std::abort();
  }
  if (image.HasPixels()) std::abort();
  return 0;
}
