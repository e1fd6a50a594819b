// Keeps a shrinking mapped file from ending the process with SIGBUS: a fault inside a guarded
// mapping gets a zero page in place of the missing one and marks the mapping truncated; any
// other SIGBUS takes the default path.
#include "base/afx/mapped_file_guard.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>

namespace {

constexpr int kSlots = 64;  // mappings read at the same time: one per scanning thread

struct Slot {
  std::atomic<uintptr_t> begin{0};
  std::atomic<uintptr_t> end{0};
  std::atomic<bool> truncated{false};
  std::atomic<uintptr_t> firstMissing{UINTPTR_MAX};  // the lowest page replaced
};

Slot g_slots[kSlots];
std::once_flag g_installed;
struct sigaction g_previous {};

void OnBusError(int sig, siginfo_t* info, void* context) {
  const auto addr = reinterpret_cast<uintptr_t>(info->si_addr);
  for (Slot& slot : g_slots) {
    const uintptr_t begin = slot.begin.load(std::memory_order_acquire);
    if (begin == 0 || addr < begin || addr >= slot.end.load(std::memory_order_acquire)) continue;
    const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    void* at = reinterpret_cast<void*>(addr & ~(page - 1));
    if (::mmap(at, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
      const auto missing = std::max(reinterpret_cast<uintptr_t>(at), begin);
      uintptr_t lowest = slot.firstMissing.load(std::memory_order_relaxed);
      while (missing < lowest &&
             !slot.firstMissing.compare_exchange_weak(lowest, missing, std::memory_order_relaxed)) {
      }
      slot.truncated.store(true, std::memory_order_release);
      return;  // the faulting read runs again and sees zeros
    }
  }
  // Not ours: behave as if we were never installed.
  if (g_previous.sa_flags & SA_SIGINFO) {
    if (g_previous.sa_sigaction != nullptr) return g_previous.sa_sigaction(sig, info, context);
  } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
    return g_previous.sa_handler(sig);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void Install() {
  struct sigaction action {};
  action.sa_sigaction = OnBusError;
  action.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGBUS, &action, &g_previous);
}

}  // namespace

int GuardMapping(const void* begin, uint64_t size) {
  std::call_once(g_installed, Install);
  const auto b = reinterpret_cast<uintptr_t>(begin);
  for (int i = 0; i < kSlots; ++i) {
    uintptr_t expected = 0;
    if (g_slots[i].begin.compare_exchange_strong(expected, b)) {
      g_slots[i].truncated.store(false);
      g_slots[i].firstMissing.store(UINTPTR_MAX);
      g_slots[i].end.store(b + size, std::memory_order_release);
      return i;
    }
  }
  return -1;  // unguarded: a shrinking file then ends the process, as without the guard
}

bool MappingTruncated(int slot) {
  return slot >= 0 && g_slots[slot].truncated.load(std::memory_order_acquire);
}

uint64_t MappingMissingFrom(int slot) {
  if (!MappingTruncated(slot)) return UINT64_MAX;
  return g_slots[slot].firstMissing.load(std::memory_order_relaxed) -
         g_slots[slot].begin.load(std::memory_order_relaxed);
}

void UnguardMapping(int slot) {
  if (slot < 0) return;
  g_slots[slot].end.store(0, std::memory_order_release);
  g_slots[slot].begin.store(0, std::memory_order_release);
}
