/*
 * Runs against a live Redis server: one test reads the raw channel payloads, the other checks that
 * the API's subscriber decodes what the worker publishes.
 */
#include "internal/worker/progress.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/progress/subscriber.h"
#include "internal/testutil/env.h"

namespace selvarinth::worker {
namespace {

using namespace std::chrono_literals;

class RedisProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = redis::Connect(Context(), testutil::RedisURL(6));
    ASSERT_TRUE(c.ok()) << c.error().message();
    rdb_ = std::move(*c);
  }
  std::unique_ptr<redis::Client> rdb_;
};

TEST_F(RedisProgressTest, PercentagesGoOutAsDecimalTextOnTheJobsChannel) {
  // The process id keeps job names, and so channels, apart between test runs sharing a server.
  std::string job = "job-" + std::to_string(::getpid());
  // Subscribing before any publish matters, since Redis pub/sub delivers only to subscribers
  // present at publish time.
  auto sub = rdb_->Subscribe(Context(), {"selvarinth:progress:" + job});
  ASSERT_TRUE(sub.ok()) << sub.error().message();
  RedisProgress publisher = NewRedisProgress(*rdb_);
  // -1 goes out unchanged; Publish does no range check.
  for (std::int64_t p : {0, 42, 100, -1}) publisher.Publish(Context(), job, p);
  for (const char* want : {"0", "42", "100", "-1"}) {
    // Each receive gets its own two-second deadline, so a lost message fails the test instead of
    // hanging it.
    auto [ctx, cancel] = WithTimeout(Context(), 2s);
    auto m = (*sub)->Receive(ctx);
    cancel();
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(m->payload, want);
  }
}

TEST_F(RedisProgressTest, ReachesTheAPIsSubscriber) {
  std::string job = "job-rt-" + std::to_string(::getpid());
  auto updates = progress::NewRedisSubscriber(*rdb_).Subscribe(Context(), job);
  ASSERT_TRUE(updates.ok()) << updates.error().message();
  NewRedisProgress(*rdb_).Publish(Context(), job, 57);
  auto [ctx, cancel] = WithTimeout(Context(), 2s);
  auto u = (*updates)->Receive(ctx);
  cancel();
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->JobID, job);
  EXPECT_EQ(u->Percent, 57);
}

}  // namespace
}  // namespace selvarinth::worker
