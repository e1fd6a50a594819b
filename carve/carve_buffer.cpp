#include "carve/carve_buffer.h"

#include <algorithm>
#include <future>
#include <vector>

#include "base/afx/debug_output.h"
#include "carve/committer.h"
#include "carve/walk.h"
#include "carve/worker_pool.h"
#include "output/output_folder.h"

namespace {

// The shards' walks, each on a worker, each measuring with a memo of its own.
class ShardWalks {
 public:
  ShardWalks(const uint8_t* data, uint64_t size, const std::vector<uint64_t>& starts,
             WorkerPool& pool) {
    const MeasureRules rules = MeasureRules::Carving();
    for (size_t i = 0; i < starts.size(); ++i) {
      const uint64_t from = starts[i];
      const uint64_t to = i + 1 < starts.size() ? starts[i + 1] : size;
      auto task = std::make_shared<std::packaged_task<WalkResult()>>([=] {
        MeasureMemo memo(data, data + size);
        return WalkRange(data, size, from, to, rules, memo);
      });
      m_results.push_back(task->get_future().share());
      pool.Submit([task] { (*task)(); });
    }
  }
  // Every walk has ended before the bytes may go.
  ~ShardWalks() {
    for (auto& result : m_results) result.wait();
  }
  ShardWalks(const ShardWalks&) = delete;
  ShardWalks& operator=(const ShardWalks&) = delete;

  const WalkResult& Get(size_t shard) const { return m_results[shard].get(); }

 private:
  std::vector<std::shared_future<WalkResult>> m_results;
};

void Commit(const uint8_t* data, ShardJoin& join, ImageCommitter& committer) {
  while (const auto image = join.Next()) {
    if (!committer.Commit(data, *image)) join.ResumeAt(image->offset + 1);
  }
}

}  // namespace

void CarveBuffer(const uint8_t* data, uint64_t length, const OutputFolder& folder,
                 CarveObserver* observer, const CarveOptions& options) {
  ImageCommitter committer(folder, observer);
  const MeasureRules rules = MeasureRules::Carving();
  const uint64_t shardSize = std::max<uint64_t>(options.shardSize, 1);
  // The debug channel tells what each measurement saw, in walk order: one walk then.
  if (options.pool == nullptr || length <= shardSize || DebugOutputEnabled()) {
    MeasureMemo memo(data, data + length);
    const WalkResult whole = WalkRange(data, length, 0, length, rules, memo);
    ShardJoin join(
        data, length, {0}, [&whole](size_t) -> const WalkResult& { return whole; }, rules);
    Commit(data, join, committer);
    return;
  }
  std::vector<uint64_t> starts;
  for (uint64_t at = 0; at < length; at += shardSize) starts.push_back(at);
  const ShardWalks walks(data, length, starts, *options.pool);
  ShardJoin join(
      data, length, starts,
      [&walks](size_t shard) -> const WalkResult& { return walks.Get(shard); }, rules);
  Commit(data, join, committer);
}

void CarveBuffer(const uint8_t* data, uint64_t length, const CString& outputFolder) {
  OutputFolder folder;
  folder.Open(outputFolder, nullptr);  // when it cannot be, every write fails on its own
  CarveBuffer(data, length, folder, nullptr, {});
}
