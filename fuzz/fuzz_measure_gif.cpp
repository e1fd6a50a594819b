// GIF measurement must read nothing outside the bytes it is given, never report a length
// beyond them, and give the same results whether or not one object remembers earlier walks
// over the same bytes (the carving loop's way of measuring), also when each candidate's bytes
// are cut short of the end (as the loop cuts counts to 32 bits in buffers of 4 GiB and more)
// and whatever the spacing of what is remembered.
#include <algorithm>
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

// Every signature in carving order, resuming behind accepted GIFs; clamp 0 leaves the bytes to
// the end, lineBytes 0 leaves the spacing to the memory.
void MeasureAll(const uint8_t* b, uint32_t n, uint32_t clamp, uint64_t lineBytes,
                uint64_t ringBytes) {
  CPictureEx remembering;
  if (lineBytes == 0) {
    remembering.RememberWalks(b, b + n);
  } else {
    remembering.RememberWalks(b, b + n, lineBytes, ringBytes);
  }
  for (uint32_t i = 0; i < n;) {
    uint32_t advance = 1;
    if (DetectImageKind(b + i, n - i) == IMAGE_GIF) {
      const uint32_t available = clamp == 0 ? n - i : std::min(n - i, clamp);
      uint32_t rememberedLength = 0, freshLength = 0;
      int32_t rememberedFrames = 0, freshFrames = 0;
      GifRefusal rememberedWhy = GifRefusal::kNone, freshWhy = GifRefusal::kNone;
      CPictureEx fresh;
      const bool remembered = remembering.MeasureGif(b + i, available, rememberedLength,
                                                     rememberedFrames, &rememberedWhy);
      const bool measured = fresh.MeasureGif(b + i, available, freshLength, freshFrames, &freshWhy);
      Check(remembered == measured && rememberedLength == freshLength &&
            rememberedFrames == freshFrames && freshLength <= available &&
            rememberedWhy == freshWhy && measured == (freshWhy == GifRefusal::kNone));
      if (measured) advance = freshLength;
    }
    i += advance;
  }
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

  MeasureAll(b, n, 0, 0, 0);
  if (n == 0) return 0;
  // The last byte picks how short the ends are and how densely walks are remembered.
  const uint8_t knob = b[n - 1];
  const uint32_t clamp = 14 + (knob & 0x1F) * 24;
  const uint64_t lineBytes = uint64_t{8} << ((knob >> 5) & 3);
  MeasureAll(b, n, clamp, lineBytes, lineBytes >> (knob >> 7));
  MeasureAll(b, n, 0, lineBytes, lineBytes);
  return 0;
}
