// BMP measurement under both rule sets must read nothing outside the bytes it is given and never
// report a length beyond them; the complete rules' parts must lie where the length says.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "carve/bmp/measure_bmp.h"

namespace {

void CheckComplete(const uint8_t* data, size_t size) {
  BmpLayout layout;
  if (!ReadBmpLayout(data, size, layout, nullptr)) return;
  if (layout.limit > size || layout.pixelOffset > layout.limit) std::abort();
  uint64_t pixelEnd = layout.rowsEnd;
  if (layout.pixels == BmpPixels::kRle8 || layout.pixels == BmpPixels::kRle4) {
    const auto end = FindBmpRleEnd(data, layout);
    if (!end) return;
    if (*end > layout.limit || *end < layout.pixelOffset + 2) std::abort();
    pixelEnd = *end;
  } else if (layout.pixels != BmpPixels::kRows) {
    pixelEnd = layout.pixelOffset;  // JPEG or PNG data: its own measurer's
  }
  uint64_t length = 0;
  if (PlaceBmpPixels(layout, pixelEnd, length, nullptr) && (length > size || length < pixelEnd)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy so that any read past the end is caught.
  std::vector<uint8_t> copy(data, data + size);
  uint32_t length = 0;
  int32_t width = 0;
  int32_t height = 0;
  if (MeasureBmp(copy.data(), static_cast<int32_t>(size), length, width, height) && length > size) {
    std::abort();
  }
  CheckComplete(copy.data(), size);
  return 0;
}
