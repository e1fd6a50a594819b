/*
 * Bounds the memory that concurrent decodes may take with one mutex and one condition variable.
 * Take waits until a request fits and no hold is in force, Give returns bytes, and Hold waits for
 * the budget to empty, then blocks every Take until Release. Each change wakes every waiter to
 * re-check its own condition.
 */
#include "carve/decode_budget.h"

#include <unistd.h>

#include <algorithm>

DecodeBudget::DecodeBudget(uint64_t capacity, uint64_t exemptBelow)
    : m_nCapacity(capacity), m_nExemptBelow(exemptBelow) {}

bool DecodeBudget::Take(uint64_t bytes, bool alone) {
  // Exempt requests skip the lock while no hold is hinted. The acquire load pairs with Hold's
  // release store; once a hold is seen, the request waits for Release below.
  if (Exempt(bytes) && !m_bHeldHint.load(std::memory_order_acquire)) return true;
  std::unique_lock<std::mutex> lock(m_mutex);
  if (Exempt(bytes)) {
    m_freed.wait(lock, [this] { return !HeldByOther(); });
    return true;  // takes nothing, as Give gives nothing back
  }
  if (bytes > m_nCapacity) {
    if (!alone) return false;
    // A lone oversize request waits until nothing is taken, then takes more than the capacity.
    m_freed.wait(lock, [this] { return !HeldByOther() && m_nTaken == 0; });
  } else {
    m_freed.wait(lock, [this, bytes] { return !HeldByOther() && m_nTaken + bytes <= m_nCapacity; });
  }
  m_nTaken += bytes;
  return true;
}

void DecodeBudget::Hold() {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_freed.wait(lock, [this] { return !m_bHeld && m_nTaken == 0; });
  m_bHeld = true;
  m_bHeldHint.store(true, std::memory_order_release);
}

void DecodeBudget::Release() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bHeld = false;
    m_bHeldHint.store(false, std::memory_order_release);
  }
  m_freed.notify_all();
}

void DecodeBudget::Give(uint64_t bytes) {
  if (Exempt(bytes)) return;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Clamped, so a Give larger than what is taken leaves zero instead of wrapping.
    m_nTaken -= std::min(bytes, m_nTaken);
  }
  m_freed.notify_all();
}

uint64_t DecodeBudget::taken() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_nTaken;
}

uint64_t DecodeBudget::capacity() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_nCapacity;
}

void DecodeBudget::Resize(uint64_t capacity, uint64_t exemptBelow) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nCapacity = capacity;
    m_nExemptBelow = exemptBelow;
  }
  m_freed.notify_all();
}

DecodeBudget& SharedDecodeBudget() {
  static DecodeBudget budget = [] {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    const uint64_t memory = pages > 0 && pageSize > 0
                                ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize)
                                : 0;
    // Example: 8 GiB of memory gives a capacity of 2 GiB. With 2 GiB of memory, the quarter is 512
    // MiB, which is raised to 1 GiB.
    return DecodeBudget(std::max<uint64_t>(memory / 4, uint64_t{1} << 30), uint64_t{16} << 20);
  }();
  return budget;
}
