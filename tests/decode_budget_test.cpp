// The bound on concurrent decode memory: never exceeded, the true walk never refused, and the
// carving's results the same however tight it is.
#include "carve/decode_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

namespace {

TEST(DecodeBudget, RefusesOnlyWhatNeverFitsAndOnlyToASpeculativeWalk) {
  DecodeBudget budget(100, 10);
  EXPECT_TRUE(budget.Take(5, false));  // small decodes take nothing
  EXPECT_EQ(budget.taken(), 0u);
  EXPECT_TRUE(budget.Take(60, false));
  EXPECT_EQ(budget.taken(), 60u);
  EXPECT_FALSE(budget.Take(101, false));  // more than all: not beside anything, ever
  budget.Give(60);
  EXPECT_TRUE(budget.Take(101, true));  // the true walk alone takes it
  EXPECT_EQ(budget.taken(), 101u);
  budget.Give(101);
  EXPECT_EQ(budget.taken(), 0u);
}

TEST(DecodeBudget, AWaitingDecodeStartsOnceTheMemoryIsGivenBack) {
  DecodeBudget budget(100, 1);
  ASSERT_TRUE(budget.Take(70, false));
  std::atomic<bool> started{false};
  std::thread waiter([&] {
    EXPECT_TRUE(budget.Take(50, false));
    started = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(started.load());  // 70 + 50 do not fit
  budget.Give(70);
  waiter.join();
  EXPECT_TRUE(started.load());
  EXPECT_EQ(budget.taken(), 50u);
  budget.Give(50);
}

TEST(DecodeBudget, ManyThreadsNeverTakeMoreThanTheCapacity) {
  constexpr uint64_t kCapacity = 1000;
  DecodeBudget budget(kCapacity, 1);
  std::atomic<uint64_t> inUse{0};
  std::atomic<uint64_t> most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<uint32_t>(t));
      for (int i = 0; i < 300; ++i) {
        const uint64_t bytes = 1 + rng() % 700;
        ASSERT_TRUE(budget.Take(bytes, false));
        const uint64_t now = inUse += bytes;
        uint64_t seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        inUse -= bytes;
        budget.Give(bytes);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_LE(most.load(), kCapacity);
  EXPECT_GT(most.load(), 0u);
  EXPECT_EQ(budget.taken(), 0u);
}

}  // namespace
