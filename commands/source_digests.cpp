#include "commands/source_digests.h"

#include "carve/worker_pool.h"
#include "commands/image_report.h"

SourceDigestJob::~SourceDigestJob() {
  Cancel();
}

void SourceDigestJob::Start(WorkerPool* pool, unsigned digests, const InputView& bytes,
                            const StopToken* stop) {
  Cancel();
  m_state.reset();
  if (pool == nullptr || digests == 0) return;
  auto state = std::make_shared<State>();
  state->digests.digests = digests;
  state->digests.length = bytes.size;
  m_state = state;
  pool->Submit([state, bytes, stop] {
    TakenDigests& d = state->digests;
    bool taken = false;
    try {
      taken = DigestBytes(d.digests, bytes, d.md5, d.sha1, d.sha256, [&state, stop] {
        return StopRequested(stop) || state->cancelled.load(std::memory_order_relaxed);
      });
    } catch (const std::bad_alloc&) {
      // Taken again where the source's walk is told, or told missing there.
    }
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->done = true;
      state->taken = taken;
    }
    state->ended.notify_all();
  });
}

const TakenDigests* SourceDigestJob::Wait() {
  if (m_state == nullptr) return nullptr;
  std::unique_lock<std::mutex> lock(m_state->mutex);
  m_state->ended.wait(lock, [this] { return m_state->done; });
  return m_state->taken ? &m_state->digests : nullptr;
}

void SourceDigestJob::Cancel() {
  if (m_state == nullptr) return;
  m_state->cancelled.store(true, std::memory_order_relaxed);
  Wait();
}
