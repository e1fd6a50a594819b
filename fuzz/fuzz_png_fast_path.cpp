// The fast PNG path against libpng: wherever it decides, under either rule set, it says what
// libpng's verification says, reason and all; on the bytes as given, and with every whole
// chunk's CRC made right, so that a change reaches the checks behind the checksum. Its image
// data reading is held to zlib driven as libpng drives it, on the same bytes.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "carve/png/fast_verify_png.h"
#include "carve/png/image_data.h"
#include "carve/png/verify_png.h"
#include "tests/support/png_reference.h"

namespace {

// Larger image data would only make the reference slow.
constexpr uint64_t kMaxRowsBytes = uint64_t{16} << 20;
constexpr uint32_t kMaxSide = 1u << 20;

uint32_t Be32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// The zlib header's first byte: in the first IDAT chunk of the run that holds data (the run's
// chunks all lie inside the bytes); 0 when none does.
uint8_t FirstStreamByte(const std::vector<uint8_t>& png, size_t at) {
  while (png.size() - at >= 12 && png[at + 4] == 'I' && png[at + 5] == 'D' && png[at + 6] == 'A' &&
         png[at + 7] == 'T') {
    if (Be32(png, at) > 0) return png[at + 8];
    at += 12;
  }
  return 0;
}

void Check(const std::vector<uint8_t>& png) {
  for (const RuleSet set : {RuleSet::kDialog, RuleSet::kComplete}) {
    const std::optional<PngRefusal> fast = FastVerifyPng(png.data(), png.size(), set);
    if (!fast) continue;
    PngRefusal why = PngRefusal::kNoEnd;
    VerifyPngBytesWithLibpng(png.data(), png.size(), &why, set);
    if (why != *fast) std::abort();
  }
  const std::optional<ImageDataOf> data = FindImageData(png);
  if (data && Be32(png, 16) <= kMaxSide && Be32(png, 20) <= kMaxSide && png[24] <= 16 &&
      data->layout.TotalBytes() <= kMaxRowsBytes) {
    const bool fast = InflatesToRows(data->run, data->layout);
    const bool reference = InflatesToRowsWithZlib(png);
    // A stream with a narrow window may be cut into more calls than libpng makes, which only
    // refuses more; with the full window the calls do not matter.
    const bool fullWindow = (FirstStreamByte(png, data->run.first) >> 4) == 7;
    if (fast ? !reference : (reference && fullWindow)) std::abort();
  }
}

std::vector<uint8_t> WithCrcsMadeRight(std::vector<uint8_t> png) {
  for (size_t at = 8; at + 12 <= png.size();) {
    const uint32_t length = Be32(png, at);
    if (length > png.size() - at - 12) break;
    const auto crc = static_cast<uint32_t>(crc32(0, png.data() + at + 4, length + 4));
    for (int k = 0; k < 4; ++k)
      png[at + 8 + length + k] = static_cast<uint8_t>(crc >> (24 - 8 * k));
    at += 12 + length;
  }
  return png;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> copy(data, data + size);  // exact size: reads past it are caught
  Check(copy);
  Check(WithCrcsMadeRight(copy));
  return 0;
}
