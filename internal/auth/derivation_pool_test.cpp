/*
 * Exercises DerivationPool from real threads. It covers the cap on concurrent runs, arrival-order
 * hand-off, waiters that leave on a deadline or a cancel without leaking a slot, an already
 * finished context, and the real hash and verify. Holder occupies one slot from a background
 * thread until Let is called, which lets tests force callers to queue.
 */
#include "internal/auth/derivation_pool.h"

#include "internal/auth/password.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace selvarinth::auth {
namespace {

using namespace std::chrono_literals;

// Holds one slot of `pool` until Let() is called.
class Holder {
 public:
  // Spins until the background run has started, so the slot is taken by the time the constructor
  // returns.
  explicit Holder(DerivationPool& pool) {
    thread_ = std::thread([&] {
      Error err = pool.Run(Context(), [&] {
        held_ = true;
        while (!release_) std::this_thread::sleep_for(1ms);
      });
      EXPECT_TRUE(err.ok());
    });
    while (!held_) std::this_thread::sleep_for(1ms);
  }
  void Let() {
    release_ = true;
    thread_.join();
  }
  ~Holder() {
    // Frees the slot if the test never called Let, so the thread is joined either way.
    if (thread_.joinable()) Let();
  }

 private:
  std::atomic<bool> held_{false}, release_{false};
  std::thread thread_;
};

TEST(DerivationPool, NeverRunsMoreThanItsSlotsAtOnce) {
  DerivationPool pool(2);
  std::atomic<int> running{0}, peak{0}, done{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      Error err = pool.Run(Context(), [&] {
        int now = ++running;
        int p = peak.load();
        // Raises peak only while now is larger; a failed exchange reloads p and tries again.
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        std::this_thread::sleep_for(20ms);
        --running;
        ++done;
      });
      EXPECT_TRUE(err.ok());
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(done.load(), 8);
  // Eight 20 ms runs share two slots: the peak should reach two and never go above it.
  EXPECT_EQ(peak.load(), 2);
}

TEST(DerivationPool, WaitersAreServedInArrivalOrder) {
  DerivationPool pool(1);
  Holder holder(pool);
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      EXPECT_TRUE(pool.Run(Context(), [&] {
                        std::lock_guard lock(mu);
                        order.push_back(i);
                      }).ok());
    });
    std::this_thread::sleep_for(20ms);  // let it queue before the next one
  }
  holder.Let();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(DerivationPool, AWaiterGivesUpWithItsContextAndLeavesNoSlotBehind) {
  DerivationPool pool(1);
  Holder holder(pool);
  bool ran = false;

  auto [deadline, cancel_deadline] = WithTimeout(Context(), 100ms);
  auto start = Clock::now();
  Error err = pool.Run(deadline, [&] { ran = true; });
  cancel_deadline();
  // The wait ends at the 100 ms deadline; the bounds leave room for timer slack.
  EXPECT_TRUE(err.Is(ErrDeadlineExceeded)) << err.message();
  EXPECT_GE(Clock::now() - start, 90ms);
  EXPECT_LT(Clock::now() - start, 2s);

  auto [cancelled, cancel] = WithCancel(Context());
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  // There is no deadline here, so the waiter sleeps with no timeout and only the cancel callback
  // can wake it.
  err = pool.Run(cancelled, [&] { ran = true; });
  canceller.join();
  EXPECT_TRUE(err.Is(ErrCanceled)) << err.message();
  EXPECT_FALSE(ran);

  // The queue is empty again: the slot passes straight to the next caller.
  holder.Let();
  auto [quick, cancel_quick] = WithTimeout(Context(), 1s);
  // Both quitters erased themselves, so Release found no waiter and raised free_, and this call
  // takes the slot at once.
  EXPECT_TRUE(pool.Run(quick, [&] { ran = true; }).ok());
  cancel_quick();
  EXPECT_TRUE(ran);
}

TEST(DerivationPool, AFinishedContextNeverRuns) {
  DerivationPool pool(4);
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  bool ran = false;
  // Acquire refuses before queueing, even with four slots free.
  EXPECT_TRUE(pool.Run(ctx, [&] { ran = true; }).Is(ErrCanceled));
  EXPECT_FALSE(ran);
}

TEST(DerivationPool, HashAndVerifyRunTheRealDerivation) {
  DerivationPool pool(1);
  auto hash = pool.Hash(Context(), "pw");
  ASSERT_TRUE(hash.ok()) << hash.error().message();
  auto ok = pool.Verify(Context(), "pw", *hash);
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(*ok);
  auto bad = pool.Verify(Context(), "pw", "$argon2i$x");
  EXPECT_TRUE(bad.error().Is(ErrInvalidPasswordHash));
}

}  // namespace
}  // namespace selvarinth::auth
