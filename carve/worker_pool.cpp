/*
 * Runs submitted callables on a fixed set of threads that share one mutex-guarded FIFO queue:
 * Submit appends a task and wakes one worker, and each worker takes tasks from the front until
 * told to end.
 */
#include "carve/worker_pool.h"

WorkerPool::WorkerPool(unsigned threads) {
  for (unsigned i = 0; i < threads; ++i) m_threads.emplace_back([this] { Work(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ending = true;
  }
  m_wake.notify_all();
  for (std::thread& t : m_threads) t.join();
}

void WorkerPool::Submit(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_tasks.push_back(std::move(task));
  }
  m_wake.notify_one();
}

void WorkerPool::Work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_wake.wait(lock, [this] { return m_ending || !m_tasks.empty(); });
      // Setting m_ending alone does not stop a worker: it keeps taking tasks until the queue is
      // empty.
      if (m_tasks.empty()) return;
      task = std::move(m_tasks.front());
      m_tasks.pop_front();
    }
    // Runs outside the lock, so other workers and Submit are not held up while it runs.
    task();
  }
}
