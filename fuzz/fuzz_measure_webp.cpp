// WebP measurement must read nothing outside the bytes it is given, never give a length beyond
// them, and accept only what its chunk walk and libwebp's demuxer and decoder accept; the whole
// measurement through the kinds' table agrees with its parts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "carve/measure.h"
#include "carve/webp/measure_webp.h"

namespace {

// The decodes run here: a canvas of libwebp's largest sides takes over a GiB, which the
// fuzzer's allocation limit would report although the carving budget admits it.
constexpr uint64_t kMaxDecodeBytes = uint64_t{512} << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy so that any read past the end is caught.
  const std::vector<uint8_t> copy(data, data + size);
  uint64_t length = 0;
  if (!ReadWebpHead(copy.data(), size, length, nullptr)) return 0;
  if (length > size || length < kWebpHeadBytes) std::abort();
  if (!WalkWebpChunks(copy.data(), length, nullptr)) return 0;
  int32_t width = 0;
  int32_t height = 0;
  if (!ReadWebpCanvas(copy.data(), length, width, height)) return 0;
  if (width <= 0 || height <= 0 || WebpDecodeBytes(width, height) > kMaxDecodeBytes) return 0;
  const bool verified = VerifyWebp(copy.data(), length, nullptr);
  const Measurement m =
      MeasureCandidate(copy.data(), size, MeasureRules::Carving(RuleSet::kComplete), nullptr);
  if ((m.verdict == Verdict::kImage) != verified) std::abort();
  if (verified && (m.kind != IMAGE_WEBP || m.length != length)) std::abort();
  return 0;
}
