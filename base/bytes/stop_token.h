// A request to stop, raised by a face (a signal handler, a closing window) and read by the work
// it was handed to: a folder listing, an evidence read, a walk. One per run, passed down.
#pragma once

#include <atomic>
#include <cstdint>

class StopToken {
 public:
  StopToken() = default;
  StopToken(const StopToken&) = delete;
  StopToken& operator=(const StopToken&) = delete;

  // Safe in a signal handler.
  void Request() noexcept { m_flag.store(1, std::memory_order_relaxed); }
  void Reset() noexcept { m_flag.store(0, std::memory_order_relaxed); }
  bool Requested() const noexcept { return m_flag.load(std::memory_order_relaxed) != 0; }

 private:
  static_assert(std::atomic<int32_t>::is_always_lock_free);
  std::atomic<int32_t> m_flag{0};
};

// Whether stop is given and raised.
inline bool StopRequested(const StopToken* stop) noexcept {
  return stop != nullptr && stop->Requested();
}
