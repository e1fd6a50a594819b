// JPEG measurement that steps over entropy-coded data to the next marker must give, on any
// input, the verdict, length, size and refusal reason of the decode that reads every byte.
#include <cstddef>
#include <cstdint>

#include "carve/jpeg/cx_image.h"
#include "jpeg_differential.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CompareWithReference(data, size, [](CxImage& image) { image.SetReadEntropy(true); });
  return 0;
}
