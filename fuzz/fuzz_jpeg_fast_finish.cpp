// JPEG measurement that stops once its input is exhausted must give, on any input, the verdict,
// length, size and refusal reason of the decode that goes on through the library's filler.
#include <cstddef>
#include <cstdint>

#include "carve/jpeg/cx_image.h"
#include "jpeg_differential.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CompareWithReference(data, size, [](CxImage& image) { image.SetDecodeFiller(true); });
  return 0;
}
