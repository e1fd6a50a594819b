// The fast PNG path may only accept what libpng's verification accepts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "carve/png/fast_verify_png.h"
#include "carve/png/verify_png.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> copy(data, data + size);  // exact size: reads past it are caught
  if (FastAcceptPng(copy.data(), copy.size()) &&
      VerifyPngBytesWithLibpng(copy.data(), copy.size()) != 0) {
    std::abort();
  }
  return 0;
}
