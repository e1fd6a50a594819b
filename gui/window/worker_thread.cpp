/*
 * Runs each worker body on its own std::thread and tracks it twice: a per-worker State shared by
 * the thread and its handle, which Wait and the destructor read, and a process-wide count that
 * WaitForAllWorkers waits on. The count rises before the thread starts and falls only after the
 * body and its captures are gone, so zero means no body is still running.
 */
#include "gui/window/worker_thread.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

// Every worker of the process, for WaitForAllWorkers. Never destroyed: a worker may end
// while static objects are being torn down.
struct Registry {
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
};

Registry& Workers() {
  static auto* registry = new Registry;
  return *registry;
}

}  // namespace

struct WorkerThread::State {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  std::thread thread;
};

WorkerThread::WorkerThread(std::shared_ptr<State> state) : m_state(std::move(state)) {}

std::unique_ptr<WorkerThread> WorkerThread::Start(std::function<void()> body) {
  // Shared, so a handle released early does not free what the running thread still uses.
  auto state = std::make_shared<State>();
  Registry& workers = Workers();
  {
    std::lock_guard<std::mutex> lock(workers.mutex);
    // Counted before the thread exists, so WaitForAllWorkers cannot miss a worker that is just
    // starting.
    ++workers.running;
  }
  try {
    state->thread = std::thread([state, body = std::move(body)]() mutable {
      body();
      body = nullptr;  // what the body holds goes before the worker counts as ended
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->done = true;
      }
      // The worker's flag is set before the global count falls, so a join in the destructor that
      // saw done waits only for these last steps.
      state->ended.notify_all();
      Registry& all = Workers();
      std::lock_guard<std::mutex> lock(all.mutex);
      --all.running;
      all.changed.notify_all();
    });
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> lock(workers.mutex);
    --workers.running;
    // Undoes the count when no thread could be created; the caller gets null.
    return nullptr;
  }
  return std::unique_ptr<WorkerThread>(new WorkerThread(std::move(state)));
}

WorkerThread::~WorkerThread() {
  bool done;
  {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    done = m_state->done;
  }
  // A finished thread is joined; a running one is detached and keeps the shared State alive by its
  // own copy.
  if (done) {
    m_state->thread.join();  // it has only its last few steps left
  } else {
    m_state->thread.detach();
  }
}

bool WorkerThread::Wait(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(m_state->mutex);
  // The predicate covers spurious wakeups and a notify that came before the wait began.
  return m_state->ended.wait_for(lock, timeout, [this] { return m_state->done; });
}

void WaitForAllWorkers() {
  Registry& workers = Workers();
  std::unique_lock<std::mutex> lock(workers.mutex);
  workers.changed.wait(lock, [&] { return workers.running == 0; });
}

int RunningWorkers() {
  Registry& workers = Workers();
  std::lock_guard<std::mutex> lock(workers.mutex);
  return workers.running;
}
