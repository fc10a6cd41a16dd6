/*
 * Tests ParsePercent's accepted forms and the Updates queue's rules for close, back-pressure and
 * cancellation, without a Redis server.
 */
#include "internal/progress/updates.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/progress/subscriber.h"

namespace selvarinth::progress {
namespace {

using namespace std::chrono_literals;

TEST(ParsePercent, SignAndDigitsOnly) {
  // Leading zeros are accepted; INT64_MIN fits because the sign is read with the digits, while
  // INT64_MAX plus one fails; blanks, decimals, hex and suffixes all fail.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"0", 0},
      {"42", 42},
      {"100", 100},
      {"+7", 7},
      {"-3", -3},
      {"007", 7},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {" 8", std::nullopt},
      {"9 ", std::nullopt},
      {"1.5", std::nullopt},
      {"0x10", std::nullopt},
      {"50%", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParsePercent(text), want) << '"' << text << '"';
}

TEST(Updates, CloseLetsTheReaderDrainFirst) {
  Updates q(8);
  ASSERT_TRUE(q.Send(Context(), {"j", 1}));
  ASSERT_TRUE(q.Send(Context(), {"j", 2}));
  q.Close();
  // Send fails after Close even though the queue still has room.
  EXPECT_FALSE(q.Send(Context(), {"j", 3})) << "nothing is queued after the close";
  auto a = q.Receive(Context());
  auto b = q.Receive(Context());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Percent, 1);
  EXPECT_EQ(b->Percent, 2);
  // Closed and drained, so Receive returns nothing at once even with a context that never ends.
  EXPECT_FALSE(q.Receive(Context()).has_value());
}

TEST(Updates, FullQueueHoldsTheWriterUntilRoomOrContextEnd) {
  Updates q(2);
  ASSERT_TRUE(q.Send(Context(), {"j", 1}));
  ASSERT_TRUE(q.Send(Context(), {"j", 2}));

  auto [ctx, cancel] = WithTimeout(Context(), 100ms);
  auto start = Clock::now();
  // At capacity 2 the queue is full, so Send waits until the 100ms deadline and then drops update
  // 3.
  EXPECT_FALSE(q.Send(ctx, {"j", 3}));
  EXPECT_GE(Clock::now() - start, 100ms);
  cancel();

  std::thread reader([&] {
    std::this_thread::sleep_for(50ms);
    (void)q.Receive(Context());
  });
  // This Send blocks until the reader thread's Receive takes update 1 after about 50ms.
  EXPECT_TRUE(q.Send(Context(), {"j", 4})) << "a freed slot lets the writer go on";
  reader.join();
  // Left in the queue, in order, are update 2 and then update 4.
  EXPECT_EQ(q.Receive(Context())->Percent, 2);
  EXPECT_EQ(q.Receive(Context())->Percent, 4);
}

TEST(Updates, ReaderWaitEndsWithItsContext) {
  Updates q(8);
  auto [ctx, cancel] = WithCancel(Context());
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  EXPECT_FALSE(q.Receive(ctx).has_value());
  // ctx.Done tells the caller that the empty result came from cancellation, not from a close.
  EXPECT_TRUE(ctx.Done());
  canceller.join();
}

}  // namespace
}  // namespace selvarinth::progress
