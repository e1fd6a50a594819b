// PNG measurement and verification over arbitrary bytes: the measured end never lies outside
// them, the remembered search answers as a fresh one, and the decode reads nothing beyond the
// bytes it is given and allocates within its limits.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

#include "carve/png/measure_png.h"
#include "carve/png/verify_png.h"

namespace {

// Comparing at every position costs a search per position: keep it to small inputs.
constexpr size_t kMaxComparedSize = 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy so that any read past the end is caught.
  const std::vector<uint8_t> copy(data, data + size);
  const uint8_t* bytes = copy.data();
  const auto available =
      static_cast<int32_t>(std::min<size_t>(size, std::numeric_limits<int32_t>::max()));
  const uint8_t* end = MeasurePng(bytes, available);
  if (end != nullptr && (end < bytes + 16 || end > bytes + size)) std::abort();
  if (size <= kMaxComparedSize) {
    PngEndFinder finder;
    for (size_t i = 0; i < size; ++i) {
      const auto rest = static_cast<int32_t>(size - i);
      if (finder.MeasurePng(bytes + i, rest) != MeasurePng(bytes + i, rest)) std::abort();
    }
  }
  const size_t measured = end != nullptr ? static_cast<size_t>(end - bytes) : size;
  const int result = VerifyPngBytes(bytes, measured);
  if (result != 0 && result != 1) std::abort();
  return 0;
}
