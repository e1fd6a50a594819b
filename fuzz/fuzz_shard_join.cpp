// Shards joined must give exactly the one-thread walk, on any bytes and at any cut points, also
// when the walk has to re-enter a PNG whose file could not be written; and what a candidate's
// first bytes decide (as a walk over a copy decides it) must be what its measurement decides.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "carve/measure.h"
#include "tests/support/walk_reference.h"

namespace {

bool Same(const Measurement& a, const Measurement& b) {
  return a.verdict == b.verdict && a.kind == b.kind && a.length == b.length && a.width == b.width &&
         a.height == b.height && a.reason == b.reason;
}

// The head of every position, of a length the seed picks, copied alone. (What a head decides
// costs little to measure whole: no signature, a bitmap's headers, a JPEG without SOI.)
void CheckHeads(const std::vector<uint8_t>& buffer, uint16_t seed, RuleSet rules) {
  for (size_t at = 0; at < buffer.size(); ++at) {
    const uint8_t* p = buffer.data() + at;
    const uint64_t remaining = buffer.size() - at;
    const uint64_t held = std::min<uint64_t>(remaining, (seed + at) % 160);
    const std::vector<uint8_t> head(p, p + held);
    const auto fromHead = MeasureFromHead(head.data(), held, remaining, rules);
    if (fromHead &&
        !Same(*fromHead, MeasureCandidate(p, remaining, MeasureRules::Carving(rules), nullptr))) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first bytes choose the cuts and which PNG writes fail; the rest is the buffer.
  if (size < 4) return 0;
  const unsigned cutCount = data[0] % 16;
  const uint8_t failMask = data[1];
  const uint16_t seed = static_cast<uint16_t>(data[2] | data[3] << 8);
  // The seed's top bit picks the rules.
  const RuleSet rules = (seed & 0x8000) != 0 ? RuleSet::kComplete : RuleSet::kDialog;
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
  if (JoinedWalk(buffer.data(), buffer.size(), cuts, fails, rules) !=
      ReferenceWalk(buffer.data(), buffer.size(), fails, rules)) {
    std::abort();
  }
  CheckHeads(buffer, seed, rules);
  return 0;
}
