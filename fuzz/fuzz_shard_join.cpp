// Shards joined must give exactly the one-thread walk, on any bytes and at any cut points, also
// when the walk has to re-enter a PNG whose file could not be written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tests/support/walk_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first bytes choose the cuts and which PNG writes fail; the rest is the buffer.
  if (size < 4) return 0;
  const unsigned cutCount = data[0] % 16;
  const uint8_t failMask = data[1];
  const uint16_t seed = static_cast<uint16_t>(data[2] | data[3] << 8);
  const std::vector<uint8_t> buffer(data + 4, data + size);  // exact size: reads past it are caught
  if (buffer.empty()) return 0;
  std::vector<uint64_t> cuts;
  uint64_t state = seed * 2654435761u + 1;
  for (unsigned i = 0; i < cutCount; ++i) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    cuts.push_back((state >> 33) % buffer.size());
  }
  const WriteFails fails = [failMask](const FoundImage& image) {
    return ((failMask >> (image.offset % 8)) & 1) != 0;
  };
  if (JoinedWalk(buffer.data(), buffer.size(), cuts, fails) !=
      ReferenceWalk(buffer.data(), buffer.size(), fails)) {
    std::abort();
  }
  return 0;
}
