// The fast PNG path may only accept what libpng's verification accepts: on the bytes as given,
// and with every whole chunk's CRC made right, so that a change reaches the checks behind the
// checksum instead of stopping at it.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "carve/png/fast_verify_png.h"
#include "carve/png/verify_png.h"

namespace {

void Check(const std::vector<uint8_t>& png) {
  if (FastAcceptPng(png.data(), png.size()) &&
      VerifyPngBytesWithLibpng(png.data(), png.size()) != 0) {
    std::abort();
  }
}

std::vector<uint8_t> WithCrcsMadeRight(std::vector<uint8_t> png) {
  for (size_t at = 8; at + 12 <= png.size();) {
    const uint32_t length = uint32_t{png[at]} << 24 | uint32_t{png[at + 1]} << 16 |
                            uint32_t{png[at + 2]} << 8 | png[at + 3];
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
