/*
 * Hashes one source on a pool worker while its walk runs, or on the waiting thread when there is
 * no pool. Start makes a shared State that the submitted task and the job object both hold. Run
 * fills in the digests and then sets done under the mutex and signals. Wait and Cancel block until
 * done, so the bytes are no longer read once either returns.
 */
#include "commands/source_digests.h"

#include "carve/worker_pool.h"
#include "commands/image_report.h"

SourceDigestJob::~SourceDigestJob() {
  Cancel();
}

void SourceDigestJob::Run(const std::shared_ptr<State>& state, const InputView& bytes,
                          const StopToken* stop) {
  TakenDigests& d = state->digests;
  bool taken = false;
  try {
    // The stop callback lets Cancel end a hash already under way through the cancelled flag.
    taken = DigestBytes(d.digests, bytes, d.md5, d.sha1, d.sha256, [&state, stop] {
      return StopRequested(stop) || state->cancelled.load(std::memory_order_relaxed);
    });
  } catch (const std::bad_alloc&) {
    // Taken again where the source's walk is told, or told missing there.
  }
  {
    // done and taken change under the mutex that the waiters hold, so a notify cannot be lost
    // between their check and their sleep.
    std::lock_guard<std::mutex> lock(state->mutex);
    state->done = true;
    state->taken = taken;
  }
  state->ended.notify_all();
}

void SourceDigestJob::Start(WorkerPool* pool, unsigned digests, const InputView& bytes,
                            const StopToken* stop) {
  // Start first waits for any earlier job, because that job's bytes may no longer be valid.
  Cancel();
  m_state.reset();
  // With no digests, m_state stays null, so Wait returns null without waiting.
  if (digests == 0) return;
  auto state = std::make_shared<State>();
  state->digests.digests = digests;
  state->digests.length = bytes.size;
  m_state = state;
  if (pool == nullptr) {
    // One thread: taken when first waited for, where the walk's thread would take them anyway.
    m_bytes = bytes;
    m_pStop = stop;
    m_bLater = true;
    return;
  }
  pool->Submit([state, bytes, stop] { Run(state, bytes, stop); });
}

const TakenDigests* SourceDigestJob::Wait() {
  if (m_state == nullptr) return nullptr;
  if (m_bLater) {
    m_bLater = false;
    Run(m_state, m_bytes, m_pStop);
  }
  std::unique_lock<std::mutex> lock(m_state->mutex);
  // In the deferred case Run has just set done, so this wait returns at once.
  m_state->ended.wait(lock, [this] { return m_state->done; });
  return m_state->taken ? &m_state->digests : nullptr;
}

void SourceDigestJob::Cancel() {
  if (m_state == nullptr) return;
  m_state->cancelled.store(true, std::memory_order_relaxed);
  if (m_bLater) {
    // Never begun: nothing to wait for, and nothing taken.
    m_bLater = false;
    // Dropping the state makes a later Wait return null instead of hashing.
    m_state.reset();
    return;
  }
  std::unique_lock<std::mutex> lock(m_state->mutex);
  m_state->ended.wait(lock, [this] { return m_state->done; });
}
