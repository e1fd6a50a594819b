#include "tests/support/walk_reference.h"

#include <algorithm>

std::vector<FoundImage> ReferenceWalk(const uint8_t* data, uint64_t size, const WriteFails& fails) {
  std::vector<FoundImage> kept;
  const MeasureRules rules = MeasureRules::Carving();
  uint64_t p = 0;
  while (p < size) {
    const Measurement m = MeasureCandidate(data + p, size - p, rules, nullptr);
    if (m.verdict != Verdict::kImage) {
      ++p;
      continue;
    }
    const FoundImage image{p, m.length, m.kind, m.width, m.height};
    if (image.kind == IMAGE_PNG && fails && fails(image)) {
      ++p;
      continue;
    }
    kept.push_back(image);
    p += std::max<uint64_t>(m.length, 1);
  }
  return kept;
}

std::vector<FoundImage> JoinedWalk(const uint8_t* data, uint64_t size, std::vector<uint64_t> cuts,
                                   const WriteFails& fails) {
  cuts.push_back(0);
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  while (!cuts.empty() && cuts.back() >= size && cuts.size() > 1) cuts.pop_back();
  const MeasureRules rules = MeasureRules::Carving();
  std::vector<WalkResult> walks;
  for (size_t i = 0; i < cuts.size(); ++i) {
    MeasureMemo memo(data, data + size);
    walks.push_back(
        WalkRange(data, size, cuts[i], i + 1 < cuts.size() ? cuts[i + 1] : size, rules, memo));
  }
  ShardJoin join(
      data, size, cuts, [&walks](size_t shard) -> const WalkResult& { return walks[shard]; },
      rules);
  std::vector<FoundImage> kept;
  while (const auto image = join.Next()) {
    if (image->kind == IMAGE_PNG && fails && fails(*image)) {
      join.ResumeAt(image->offset + 1);
      continue;
    }
    kept.push_back(*image);
  }
  return kept;
}
