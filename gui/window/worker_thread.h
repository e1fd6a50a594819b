// A worker thread with a bounded wait: the stand-in for CreateThread, WaitForSingleObject and
// CloseHandle. Letting go of a running worker does not stop it; it ends on its own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

class WorkerThread {
 public:
  // Starts body at once; null when no thread can be created.
  static std::unique_ptr<WorkerThread> Start(std::function<void()> body);
  ~WorkerThread();  // releases the handle; a worker still running goes on
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // True when the worker has ended within timeout.
  bool Wait(std::chrono::milliseconds timeout);

 private:
  struct State;
  explicit WorkerThread(std::shared_ptr<State> state);
  std::shared_ptr<State> m_state;
};

// Blocks until every worker started has ended, released or not.
void WaitForAllWorkers();
// Workers whose body has not yet ended.
int RunningWorkers();
