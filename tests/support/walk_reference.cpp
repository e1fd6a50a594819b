/*
 * Builds reference walks over bytes in memory for tests to compare with the engine. ReferenceWalk
 * measures with MeasureCandidate at each position in turn. JoinedWalk walks each shard with
 * WalkRange and merges the shards through ShardJoin. ReferenceRun numbers and names
 * ReferenceWalk's images and its failed PNG writes.
 */
#include "tests/support/walk_reference.h"

#include <algorithm>
#include <cstdio>

std::vector<FoundImage> ReferenceWalk(const uint8_t* data, uint64_t size, const WriteFails& fails,
                                      RuleSet set, std::vector<RefusedCandidate>* refusals) {
  std::vector<FoundImage> kept;
  const MeasureRules rules = MeasureRules::Carving(set);
  uint64_t p = 0;
  while (p < size) {
    const Measurement m = MeasureCandidate(data + p, size - p, rules, nullptr);
    if (m.verdict != Verdict::kImage) {
      // Positions with no signature at all are not reported as refusals.
      if (refusals && m.reason != Refusal::kNoSignature) refusals->push_back({p, m.kind, m.reason});
      ++p;
      continue;
    }
    const FoundImage image{p, m.length, m.kind, m.width, m.height};
    // Only a PNG is offered to fails; a failed one is dropped and the walk re-enters one byte on.
    if (image.kind == IMAGE_PNG && fails && fails(image)) {
      ++p;
      continue;
    }
    kept.push_back(image);
    // The max with 1 keeps a zero-length image from stalling the walk.
    p += std::max<uint64_t>(m.length, 1);
  }
  return kept;
}

std::vector<FoundImage> JoinedWalk(const uint8_t* data, uint64_t size, std::vector<uint64_t> cuts,
                                   const WriteFails& fails, RuleSet set,
                                   std::vector<RefusedCandidate>* refusals) {
  cuts.push_back(0);
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  while (!cuts.empty() && cuts.back() >= size && cuts.size() > 1) cuts.pop_back();
  const MeasureRules rules = MeasureRules::Carving(set);
  const InputView view = InputView::Memory(data, size);
  std::vector<WalkResult> walks;
  for (size_t i = 0; i < cuts.size(); ++i) {
    MeasureMemo memo(view);
    walks.push_back(
        WalkRange(view, cuts[i], i + 1 < cuts.size() ? cuts[i + 1] : size, rules, memo));
  }
  ShardJoin join(
      view, cuts, [&walks](size_t shard) -> const WalkResult& { return walks[shard]; }, rules);
  if (refusals) join.SetRefused([refusals](const RefusedCandidate& r) { refusals->push_back(r); });
  std::vector<FoundImage> kept;
  while (const auto image = join.Next()) {
    if (image->kind == IMAGE_PNG && fails && fails(*image)) {
      // Resuming one byte past the failed PNG matches ReferenceWalk's step.
      join.ResumeAt(image->offset + 1);
      continue;
    }
    kept.push_back(*image);
  }
  return kept;
}

namespace {

std::string Name(ImageKind kind, int32_t number) {
  char name[32];
  // The number is padded to three digits: 7 gives image_007.
  std::snprintf(name, sizeof name, "image_%03d.%s", number, FormatFacts(kind)->extension);
  return name;
}

}  // namespace

std::vector<ReferenceStep> ReferenceRun(const uint8_t* data, uint64_t size, uint64_t sizeLimit,
                                        int32_t& next) {
  std::vector<ReferenceStep> failed;
  const auto kept = ReferenceWalk(data, size, [&](const FoundImage& image) {
    if (image.length <= sizeLimit) return false;
    failed.push_back({image, 0, true, false, {}});
    return true;
  });
  // The walk only moves forward: by offset is walk order.
  std::vector<ReferenceStep> steps = failed;
  for (const FoundImage& image : kept) steps.push_back({image, 0, false, false, {}});
  std::stable_sort(steps.begin(), steps.end(), [](const ReferenceStep& a, const ReferenceStep& b) {
    return a.image.offset < b.image.offset;
  });
  for (ReferenceStep& step : steps) {
    // A failed PNG reports next without taking it, so the following step gets the same number.
    step.number = step.pngFailed ? next : next++;
    // A kept image of length 0 or above sizeLimit keeps its number but leaves no file.
    step.written = !step.pngFailed && step.image.length > 0 && step.image.length <= sizeLimit;
    step.name = Name(step.image.kind, step.number);
  }
  return steps;
}
