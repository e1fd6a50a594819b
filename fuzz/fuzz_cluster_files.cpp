// The cluster's plan, result, done and commit parsers on any bytes: they never read outside
// what they are given, what they accept writes back to the same meaning, and a result they
// accept leads the shard join only inside the file, to its end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "commands/cluster_files.h"

namespace {

// Files larger than this are not joined (the parsers still run on them).
constexpr uint64_t kJoinLimit = 1 << 16;

void Check(bool ok) {
  if (!ok) std::abort();
}

// The join of file's shards, with the walks of the result where it holds them and nothing
// walked elsewhere, over zero bytes of the file's size.
void Join(const ClusterPlan& plan, uint32_t file, const TaskResult& result, uint32_t task) {
  const uint64_t size = plan.files[file].size;
  if (size == 0 || size > kJoinLimit) return;
  const std::vector<uint8_t> data(size, 0);
  const auto [first, last] = plan.TaskShards(task);
  std::vector<uint64_t> starts;
  std::vector<WalkResult> walks;
  for (size_t s = 0; s < plan.shards.size(); ++s) {
    if (plan.shards[s].file != file) continue;
    starts.push_back(plan.shards[s].from);
    if (s >= first && s < last) {
      walks.push_back(result.walks[s - first].walk);
    } else {
      walks.push_back({{}, {}, plan.shards[s].from, true});
    }
  }
  ShardJoin join(
      InputView::Memory(data.data(), size), starts,
      [&](size_t i) -> const WalkResult& { return walks[i]; }, MeasureRules::Carving());
  // The refusals a result holds are told once each, in offset order, inside the file.
  uint64_t refusedFrom = 0;
  join.SetRefused([&](const RefusedCandidate& r) {
    Check(r.offset >= refusedFrom && r.offset < size);
    refusedFrom = r.offset + 1;
  });
  uint64_t behind = 0;
  uint64_t steps = 0;
  while (const auto image = join.Next()) {
    Check(image->offset >= behind && image->length <= size - image->offset);
    behind = image->offset + (image->length > 0 ? image->length : 1);
    Check(++steps <= size);
  }
  Check(join.position() == size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The plan, a NUL, then the text read as a task's result, a done marker and a commit record.
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  const std::string planText(input.substr(0, split));  // exact copies: reads past them are caught
  const std::string other(split == std::string_view::npos ? "" : input.substr(split + 1));
  std::string error;

  if (const auto record = ParseCommitRecord(other, &error)) {
    const std::string written = WriteCommitRecord(*record);
    const auto again = ParseCommitRecord(written, &error);
    Check(again && WriteCommitRecord(*again) == written);
  }
  const auto plan = ParsePlan(planText, &error);
  if (!plan) return 0;
  const std::string written = WritePlan(*plan);
  const auto again = ParsePlan(written, &error);
  Check(again && WritePlan(*again) == written);

  for (uint32_t task = 0; task < plan->tasks && task < 4; ++task) {
    ParseDoneMarker(other, plan->id, task, &error);
    const auto result = ParseTaskResult(other, *plan, task, &error);
    if (!result) continue;
    std::vector<ShardWalkRecord> walks = result->walks;
    const std::string text = WriteTaskResult(*plan, task, walks);
    const auto reread = ParseTaskResult(text, *plan, task, &error);
    Check(reread && WriteTaskResult(*plan, task, reread->walks) == text);
    const auto [first, last] = plan->TaskShards(task);
    for (size_t s = first; s < last; ++s) {
      if (s == first || plan->shards[s].file != plan->shards[s - 1].file) {
        Join(*plan, plan->shards[s].file, *result, task);
      }
    }
  }
  return 0;
}
