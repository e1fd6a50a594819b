#include "carve/carve_buffer.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <new>

#include "base/afx/debug_output.h"
#include "carve/committer.h"
#include "carve/worker_pool.h"
#include "output/file_writer.h"
#include "output/image_name.h"
#include "output/output_folder.h"

bool CarveObserver::ShouldWrite(const FoundImage&, const InputView&) {
  return true;
}

void CarveObserver::ImageWritten(const FoundImage&, const InputView&, const CString&) {}

void CarveObserver::CandidateRefused(const RefusedCandidate&) {}

void CarveObserver::CandidateNotMeasured(const RefusedCandidate& candidate) {
  ImageNotWritten("", NotMeasuredText(candidate));
}

std::string NotMeasuredText(const RefusedCandidate& candidate) {
  return std::string("the ") + ImageExtension(candidate.kind) + " candidate at offset " +
         std::to_string(candidate.offset) + ": " + RefusalText(candidate.reason) + ", alone too";
}

namespace {

// An image a worker wrote under a temporary name after walking its shard.
struct WrittenImage {
  uint64_t offset = 0;
  uint64_t length = 0;
  ImageKind kind = IMAGE_NONE;
  std::unique_ptr<FileWriter> writer;
};

// Writes each image of a shard's walk whole under a temporary name in folder; an image whose
// write fails is left to its commit, which writes it again and decides.
void WriteAhead(const OutputFolder& folder, const InputView& data, const WalkResult& walk,
                const StopToken* stop, const std::atomic<bool>& released,
                std::vector<WrittenImage>& written) {
  for (const FoundImage& image : walk.images) {
    if (StopRequested(stop) || released.load(std::memory_order_relaxed)) return;
    if (image.length == 0) continue;
    auto writer = std::make_unique<FileWriter>(folder);
    int err = writer->Begin();
    if (err == 0) err = writer->Write(data.Part(image.offset, image.length));
    if (err == 0) err = writer->Close();
    if (err == 0) written.push_back({image.offset, image.length, image.kind, std::move(writer)});
  }
}

}  // namespace

struct CarvePipeline::Buffer {
  InputView data;
  uint64_t origin = 0;
  bool alone = false;  // walked whole on the committing thread
  std::vector<uint64_t> starts;
  uint64_t firstShard = 0;
  std::vector<std::shared_future<WalkResult>> walks;  // invalid until submitted
  // Per shard, the images its worker wrote ahead (filled before its walk's result is ready);
  // those no commit takes are removed with the buffer.
  std::vector<std::vector<WrittenImage>> written;

  void Wait() const {
    for (const auto& walk : walks) {
      if (walk.valid()) walk.wait();
    }
  }

  // The file written ahead for image, if its shard's worker wrote one.
  std::unique_ptr<FileWriter> TakeWritten(const FoundImage& image) {
    if (written.empty()) return nullptr;
    const auto next = std::upper_bound(starts.begin(), starts.end(), image.offset);
    if (next == starts.begin()) return nullptr;
    const size_t shard = static_cast<size_t>(next - starts.begin()) - 1;
    // Only once its walk is done: until then its worker may still be writing.
    if (!walks[shard].valid() ||
        walks[shard].wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      return nullptr;
    }
    for (WrittenImage& w : written[shard]) {
      if (w.writer && w.offset == image.offset && w.length == image.length &&
          w.kind == image.kind) {
        return std::move(w.writer);
      }
    }
    return nullptr;
  }
};

CarveOutcome CommitJoin(const InputView& data, std::vector<uint64_t> starts,
                        const ShardJoin::ShardWalk& walk, const CarveOptions& options,
                        ImageCommitter& committer) {
  uint64_t done = 0;  // every image before is written
  try {
    ShardJoin join(data, std::move(starts), walk, MeasureRules::Carving(options.rules),
                   options.stop, options.walked);
    join.SetRefused([&committer](const RefusedCandidate& r) { committer.Refused(r); });
    join.SetNotMeasured([&committer](const RefusedCandidate& c) { committer.NotMeasured(c); });
    while (const auto image = join.Next()) {
      done = image->offset;
      if (!committer.Commit(data, *image)) {
        join.ResumeAt(image->offset + 1);
      }
      done = join.position();
    }
    return {join.stopped(), join.position()};
  } catch (const std::bad_alloc&) {
    // The file ends here, its images before whole (a file being written is discarded), and the
    // run goes on with what follows.
    return {false, done, true};
  }
}

CarvePipeline::CarvePipeline(const CarveOptions& options)
    : m_options(options),
      m_nShardSize(std::max<uint64_t>(options.shardSize, 1)),
      m_nLimit(options.pool ? std::max<size_t>(2, size_t{16} * options.pool->size()) : 0),
      m_nBytesLimit(options.pool ? std::max<uint64_t>(2, 4 * options.pool->size()) * m_nShardSize
                                 : 0) {
  // The debug channel tells what each measurement saw, in walk order: one walk then.
  if (DebugOutputEnabled()) m_options.pool = nullptr;
}

CarvePipeline::~CarvePipeline() {
  for (const auto& buffer : m_buffers) buffer->Wait();
}

void CarvePipeline::Add(const InputView& data, uint64_t origin) {
  const uint64_t length = data.size;
  auto buffer = std::make_unique<Buffer>();
  buffer->data = data;
  buffer->origin = origin;
  buffer->alone = m_options.pool == nullptr;
  buffer->firstShard = m_nShardsAdded;
  if (!buffer->alone) {
    buffer->starts = ShardStarts(length, m_nShardSize);
    buffer->walks.resize(buffer->starts.size());
    if (m_options.writeAhead != nullptr) buffer->written.resize(buffer->starts.size());
    m_nShardsAdded += buffer->starts.size();
  }
  m_buffers.push_back(std::move(buffer));
  SubmitAhead();
}

uint64_t CarvePipeline::BytesAhead(uint64_t upTo) const {
  uint64_t bytes = 0;
  for (const auto& buffer : m_buffers) {
    const uint64_t first = buffer->firstShard;
    const uint64_t count = buffer->starts.size();
    const uint64_t from = std::max(first, m_nJoinedUpTo);
    const uint64_t to = std::min(first + count, upTo);
    if (buffer->alone || from >= to) continue;
    const uint64_t end = to - first < count ? buffer->starts[to - first] : buffer->data.size;
    bytes += end - buffer->starts[from - first];
  }
  return bytes;
}

bool CarvePipeline::HasRoom() const {
  return m_options.pool != nullptr && m_nNextSubmit == m_nShardsAdded &&
         m_nShardsAdded - m_nJoinedUpTo < m_nLimit && BytesAhead(m_nShardsAdded) < m_nBytesLimit;
}

void CarvePipeline::SubmitAhead() {
  size_t b = 0;
  // Many small buffers may be walked ahead, but never more bytes than a few full shards: what
  // is walked ahead is also written ahead.
  while (m_nNextSubmit < m_nShardsAdded && m_nNextSubmit < m_nJoinedUpTo + m_nLimit &&
         (m_nNextSubmit == m_nJoinedUpTo || BytesAhead(m_nNextSubmit + 1) <= m_nBytesLimit)) {
    while (m_buffers[b]->alone ||
           m_nNextSubmit >= m_buffers[b]->firstShard + m_buffers[b]->starts.size()) {
      ++b;
    }
    Buffer& buffer = *m_buffers[b];
    const size_t shard = m_nNextSubmit - buffer.firstShard;
    const InputView data = buffer.data;
    const uint64_t length = data.size;
    const uint64_t from = buffer.starts[shard];
    const uint64_t to = shard + 1 < buffer.starts.size() ? buffer.starts[shard + 1] : length;
    const StopToken* stop = m_options.stop;
    const RuleSet rules = m_options.rules;
    const OutputFolder* folder = m_bAheadReleased ? nullptr : m_options.writeAhead;
    std::vector<WrittenImage>* written = folder ? &buffer.written[shard] : nullptr;
    const std::atomic<bool>* released = &m_bAheadReleased;  // the pipeline outlives its walks
    auto task = std::make_shared<std::packaged_task<WalkResult()>>([=] {
      WalkResult walk = WalkShard(data, from, to, /*speculative=*/true, rules, stop);
      if (written != nullptr) WriteAhead(*folder, data, walk, stop, *released, *written);
      return walk;
    });
    buffer.walks[shard] = task->get_future().share();
    m_options.pool->Submit([task] { (*task)(); });
    ++m_nNextSubmit;
  }
}

const WalkResult& CarvePipeline::Walk(Buffer& buffer, size_t shard) {
  const uint64_t seq = buffer.firstShard + shard;
  m_nJoinedUpTo = std::max(m_nJoinedUpTo, seq);
  // Shards the join stepped over inside one image are not walked at all.
  m_nNextSubmit = std::max(m_nNextSubmit, seq);
  SubmitAhead();
  const uint64_t to =
      shard + 1 < buffer.starts.size() ? buffer.starts[shard + 1] : buffer.data.size;
  auto walkHere = [&] {
    std::promise<WalkResult> now;
    now.set_value(WalkShard(buffer.data, buffer.starts[shard], to, /*speculative=*/true,
                            m_options.rules, m_options.stop));
    buffer.walks[shard] = now.get_future().share();
  };
  if (!buffer.walks[shard].valid()) walkHere();
  try {
    return buffer.walks[shard].get();
  } catch (const std::bad_alloc&) {
    // The worker ran out of memory: walked again here, as on one thread (where a failure
    // ends the file).
    walkHere();
    return buffer.walks[shard].get();
  }
}

bool CarvePipeline::ReleaseWrittenAhead() {
  if (m_bAheadReleased.exchange(true)) return false;
  for (const auto& buffer : m_buffers) {
    // A worker may be writing still: its files are removed once it is done.
    buffer->Wait();
    for (auto& shard : buffer->written) shard.clear();
  }
  return true;
}

CarveOutcome CarvePipeline::CommitOldest(const OutputFolder& folder, RunLedger& ledger,
                                         CarveObserver* observer) {
  Buffer& buffer = *m_buffers.front();
  ImageCommitter committer(folder, ledger, observer, buffer.origin);
  if (m_options.writeAhead == &folder && !buffer.written.empty()) {
    committer.SetWrittenAhead(
        [&buffer](const FoundImage& image) { return buffer.TakeWritten(image); },
        [this] { return ReleaseWrittenAhead(); });
  }
  CarveOutcome outcome;
  if (buffer.alone) {
    // Nothing known ahead: the join walks every position itself, committing as it goes.
    static const WalkResult kNothingWalked{{}, {}, 0, true};
    outcome = CommitJoin(
        buffer.data, {0}, [](size_t) -> const WalkResult& { return kNothingWalked; }, m_options,
        committer);
  } else if (buffer.data.size > 0) {
    outcome = CommitJoin(
        buffer.data, buffer.starts,
        [this, &buffer](size_t shard) -> const WalkResult& { return Walk(buffer, shard); },
        m_options, committer);
  }
  outcome.position += buffer.origin;
  buffer.Wait();
  m_nJoinedUpTo = std::max(m_nJoinedUpTo, buffer.firstShard + buffer.starts.size());
  m_nNextSubmit = std::max(m_nNextSubmit, m_nJoinedUpTo);
  m_buffers.pop_front();
  SubmitAhead();
  return outcome;
}

CarveOutcome CarveBuffer(const InputView& data, const OutputFolder& folder, RunLedger& ledger,
                         CarveObserver* observer, const CarveOptions& options) {
  CarveOptions used = options;
  // A buffer of one shard is walked where it is committed.
  if (data.size <= std::max<uint64_t>(options.shardSize, 1)) used.pool = nullptr;
  CarvePipeline pipeline(used);
  pipeline.Add(data);
  return pipeline.CommitOldest(folder, ledger, observer);
}

CarveOutcome CarveRuns(const InputView& medium, ByteRuns& runs, const OutputFolder& folder,
                       RunLedger& ledger, CarveObserver* observer, const CarveOptions& options,
                       uint64_t* walked) {
  CarvePipeline pipeline(options);
  std::deque<ByteRun> queued;  // added to the pipeline, not yet committed
  CarveOutcome outcome;
  uint64_t bytes = 0;
  ByteRun next;
  bool more = runs.Next(next);
  while (true) {
    // The next runs are queued while the workers have room ahead; the first one always.
    while (more && (queued.empty() || pipeline.HasRoom())) {
      pipeline.Add(medium.Part(next.offset, next.length), next.offset);
      queued.push_back(next);
      more = runs.Next(next);
    }
    if (queued.empty()) break;
    const ByteRun run = queued.front();
    queued.pop_front();
    outcome = pipeline.CommitOldest(folder, ledger, observer);
    if (outcome.stopped || outcome.outOfMemory) {
      bytes += outcome.position - run.offset;
      break;
    }
    bytes += run.length;
  }
  if (walked) *walked = bytes;
  return outcome;
}

CarveOutcome CarveBuffer(const uint8_t* data, uint64_t length, const OutputFolder& folder,
                         RunLedger& ledger, CarveObserver* observer, const CarveOptions& options) {
  return CarveBuffer(InputView::Memory(data, length), folder, ledger, observer, options);
}

void CarveBuffer(const uint8_t* data, uint64_t length, const CString& outputFolder,
                 RunLedger& ledger) {
  OutputFolder folder;
  folder.Open(outputFolder, nullptr);  // when it cannot be, every write fails on its own
  CarveBuffer(data, length, folder, ledger, nullptr, {});
}
