// A source's digests taken on a worker beside its walk, so that the thread that numbers and
// writes the images does not also pass over every source once more after its walk; an image
// that is the whole source (a folder of pictures) takes them instead of a pass of its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/afx/input_view.h"
#include "base/bytes/stop_token.h"

class WorkerPool;

struct TakenDigests {
  unsigned digests = 0;  // DigestKind bits held
  uint64_t length = 0;   // of the bytes they cover, from the source's first on
  std::string md5, sha1, sha256;
};

class SourceDigestJob {
 public:
  SourceDigestJob() = default;
  // Gives up a job still running and waits for it: its bytes may be unmapped next.
  ~SourceDigestJob();
  SourceDigestJob(const SourceDigestJob&) = delete;
  SourceDigestJob& operator=(const SourceDigestJob&) = delete;

  // Takes the digests (DigestKind bits) of bytes on a worker of pool, or without a pool on the
  // thread that first waits for them; nothing without digests. A stop requested gives them up.
  // bytes must stay valid until Wait or Cancel returns.
  void Start(WorkerPool* pool, unsigned digests, const InputView& bytes, const StopToken* stop);
  // Waits for the job: its digests, or null when none was started or not every digest was taken.
  const TakenDigests* Wait();
  // Gives the job up and waits for it to end.
  void Cancel();

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    bool taken = false;
    std::atomic<bool> cancelled{false};
    TakenDigests digests;
  };
  static void Run(const std::shared_ptr<State>& state, const InputView& bytes,
                  const StopToken* stop);

  std::shared_ptr<State> m_state;
  bool m_bLater = false;  // no pool: taken in Wait
  InputView m_bytes;
  const StopToken* m_pStop = nullptr;
};
