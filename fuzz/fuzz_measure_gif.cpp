// GIF measurement must read nothing outside the bytes it is given, never report a length
// beyond them, and give the same results whether or not one object remembers earlier walks
// over the same bytes (the carving loop's way of measuring).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "carve/detect.h"
#include "carve/gif/picture_ex.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy so that any read past the end is caught.
  const std::vector<uint8_t> bytes(data, data + size);
  const uint8_t* const b = bytes.data();
  const auto n = static_cast<uint32_t>(size);

  CPictureEx first;
  uint32_t length = 0;
  int32_t frames = 0;
  if (first.MeasureGif(b, n, length, frames)) Check(length <= n && length > 13 && frames > 0);

  // Every signature in carving order, resuming behind accepted GIFs.
  CPictureEx remembering;
  remembering.RememberWalks(b, b + size);
  for (uint32_t i = 0; i < n;) {
    uint32_t advance = 1;
    if (DetectImageKind(b + i, n - i) == IMAGE_GIF) {
      uint32_t rememberedLength = 0, freshLength = 0;
      int32_t rememberedFrames = 0, freshFrames = 0;
      CPictureEx fresh;
      const bool remembered =
          remembering.MeasureGif(b + i, n - i, rememberedLength, rememberedFrames);
      const bool measured = fresh.MeasureGif(b + i, n - i, freshLength, freshFrames);
      Check(remembered == measured && rememberedLength == freshLength &&
            rememberedFrames == freshFrames && freshLength <= n - i);
      if (measured) advance = freshLength;
    }
    i += advance;
  }
  return 0;
}
