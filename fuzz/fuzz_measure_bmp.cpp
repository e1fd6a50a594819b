// BMP measurement must read nothing outside the bytes it is given and never report a length
// beyond them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "carve/bmp/measure_bmp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy so that any read past the end is caught.
  std::vector<uint8_t> copy(data, data + size);
  uint32_t length = 0;
  int32_t width = 0;
  int32_t height = 0;
  if (MeasureBmp(copy.data(), static_cast<int32_t>(size), length, width, height) && length > size) {
    std::abort();
  }
  return 0;
}
