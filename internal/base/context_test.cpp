/*
 * Checks the Context behaviour callers rely on. The background context never ends, and
 * cancellation flows from parent to child but not back. Callbacks fire once and stop firing when
 * their handle is dropped. A child takes the earlier deadline, which ends waits, and values are
 * visible only in derived contexts.
 */
#include "internal/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace selvarinth {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundIsNeverDone) {
  Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.WaitFor(1ms));
}

TEST(Context, CancelPropagatesToChildrenAndCallbacksOnce) {
  auto [parent, cancel] = WithCancel(Context());
  auto [child, cancel_child] = WithCancel(parent);
  std::atomic<int> fired{0};
  CancelCallback cb = child.OnCancel([&] { fired++; });
  EXPECT_FALSE(child.Done());
  cancel();
  // The second cancel is a no-op, so the callback count stays at one.
  cancel();
  EXPECT_TRUE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err(), ErrCanceled);
  EXPECT_EQ(fired.load(), 1);
  // Registering on a done context runs at once.
  CancelCallback late = child.OnCancel([&] { fired++; });
  EXPECT_EQ(fired.load(), 2);
  cancel_child();
}

TEST(Context, CancellingAChildLeavesTheParentAlone) {
  auto [parent, cancel] = WithCancel(Context());
  auto [child, cancel_child] = WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  cancel();
}

TEST(Context, UnregisteredCallbackDoesNotFire) {
  auto [ctx, cancel] = WithCancel(Context());
  bool fired = false;
  { CancelCallback cb = ctx.OnCancel([&] { fired = true; }); }
  cancel();
  EXPECT_FALSE(fired);
}

TEST(Context, DeadlineEndsWaitsAndInheritsTheEarlierOne) {
  // The child asks for an hour but inherits the parent's 20ms deadline, so the 10-second wait
  // below returns early with ErrDeadlineExceeded.
  auto [ctx, cancel] = WithTimeout(Context(), 20ms);
  auto [later, cancel_later] = WithTimeout(ctx, 1h);
  EXPECT_EQ(later.Deadline(), ctx.Deadline());
  auto start = Clock::now();
  EXPECT_TRUE(later.WaitFor(10s));
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(later.Err(), ErrDeadlineExceeded);
  cancel_later();
  cancel();
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  ctx.Wait();
  EXPECT_TRUE(ctx.Done());
  t.join();
}

TEST(Context, ValuesAreScopedToDerivedContexts) {
  // Only the addresses of these statics matter, as two distinct keys; their values are never read.
  static const char key = 0, other = 0;
  Context base;
  Context with = WithValue(base, &key, std::make_shared<const int>(42));
  auto [child, cancel] = WithCancel(with);
  ASSERT_NE(child.Value<int>(&key), nullptr);
  EXPECT_EQ(*child.Value<int>(&key), 42);
  EXPECT_EQ(base.Value<int>(&key), nullptr);
  EXPECT_EQ(child.Value<int>(&other), nullptr);
  // Shadowing adds a newer node for the same key and leaves child unchanged.
  Context shadow = WithValue(child, &key, std::make_shared<const int>(7));
  EXPECT_EQ(*shadow.Value<int>(&key), 7);
  cancel();
  EXPECT_TRUE(shadow.Done());  // values share the cancellation of their parent
}

}  // namespace
}  // namespace selvarinth
