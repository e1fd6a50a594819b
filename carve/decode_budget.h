// One bound on the memory that the JPEG decodes running at once may take: a decode may take
// hundreds of megabytes, and N workers must not take N times that.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "carve/jpeg/decode_gate.h"

class DecodeBudget {
 public:
  DecodeBudget(uint64_t capacity, uint64_t exemptBelow);

  // Takes bytes, waiting while they do not fit beside what others have taken. More than the
  // whole capacity never fits: refused at once unless alone, which then waits until nothing
  // else is taken. Decodes smaller than exemptBelow take nothing.
  bool Take(uint64_t bytes, bool alone);
  void Give(uint64_t bytes);
  // Waits until no decode holds any of the budget (and no other thread holds it all), then
  // keeps every other Take, an exempt one too, waiting until Release: for a measurement that
  // ran out of memory beside other decodes, measured again without them. Its own decodes take
  // nothing meanwhile (BudgetGate::Alone).
  void Hold();
  void Release();

  uint64_t taken() const;
  uint64_t capacity() const;
  // For tests, while no decode runs: a small budget makes every decode wait, or be refused.
  void Resize(uint64_t capacity, uint64_t exemptBelow);

 private:
  // Read without the lock: most decodes are small, and take nothing.
  bool Exempt(uint64_t bytes) const {
    return bytes < m_nExemptBelow.load(std::memory_order_relaxed);
  }
  // Whether a Take must wait for the hold to end (the lock held).
  bool HeldByOther() const { return m_bHeld; }

  mutable std::mutex m_mutex;
  std::condition_variable m_freed;
  uint64_t m_nCapacity;
  std::atomic<uint64_t> m_nExemptBelow;
  uint64_t m_nTaken = 0;
  bool m_bHeld = false;                  // under the lock
  std::atomic<bool> m_bHeldHint{false};  // read without it, by exempt decodes
};

// The process's budget: a quarter of the machine's memory, at least 1 GiB; decodes under
// 16 MiB take nothing from it.
DecodeBudget& SharedDecodeBudget();

// A walk's admission to the shared budget. A speculative walk (a shard walked ahead of the
// join) is refused a decode larger than the whole budget, which only the true walk, alone, may
// run; the true walk always gets its memory, waiting for it when it must.
class BudgetGate : public DecodeGate {
 public:
  explicit BudgetGate(bool speculative) : m_bSpeculative(speculative) {}
  bool Admit(uint64_t bytes) override {
    return m_bHolding || SharedDecodeBudget().Take(bytes, !m_bSpeculative);
  }
  void Leave(uint64_t bytes) override {
    if (!m_bHolding) SharedDecodeBudget().Give(bytes);
  }

  // While alive, the budget is held (DecodeBudget::Hold) and the gate's decodes run alone.
  class Alone {
   public:
    explicit Alone(BudgetGate& gate) : m_gate(gate) {
      SharedDecodeBudget().Hold();
      m_gate.m_bHolding = true;
    }
    ~Alone() {
      m_gate.m_bHolding = false;
      SharedDecodeBudget().Release();
    }
    Alone(const Alone&) = delete;
    Alone& operator=(const Alone&) = delete;

   private:
    BudgetGate& m_gate;
  };

 private:
  bool m_bSpeculative;
  bool m_bHolding = false;
};
