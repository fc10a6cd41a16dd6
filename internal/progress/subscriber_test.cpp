/*
 * Tests RedisSubscriber against a live Redis server reached through testutil::RedisURL. The
 * fixture opens one client that publishes and that inspects the server's subscriber count with
 * PUBSUB NUMSUB; each subscription under test gets its own connection from Subscribe. Tests cover
 * which messages become updates, that a slow reader loses none, that ending the context or
 * dropping the queue releases the channel, that the server killing the connection closes the
 * queue, and that a closed client's error is returned unchanged.
 */
#include "internal/progress/subscriber.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "internal/testutil/env.h"

namespace selvarinth::progress {
namespace {

using namespace std::chrono_literals;

class SubscriberTest : public ::testing::Test {
 protected:
  void SetUp() override {
    url_ = testutil::RedisURL(3);
    auto c = redis::Connect(Context(), url_);
    ASSERT_TRUE(c.ok()) << c.error().message();
    rdb_ = std::move(*c);
  }

  // Channels are server-wide: every test uses job ids of its own.
  static std::string JobID() {
    static std::atomic<int> n{0};
    // The process id plus a process-wide counter keeps channel names distinct across tests and
    // across test processes sharing one server.
    return "job-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
  }

  void Publish(const std::string& job, const std::string& message) {
    auto n = rdb_->Publish(Context(), kChannelPrefix + job, message);
    ASSERT_TRUE(n.ok()) << n.error().message();
  }

  std::int64_t Subscribers(const std::string& job) {
    auto r = rdb_->Do(Context(), {"PUBSUB", "NUMSUB", kChannelPrefix + job});
    EXPECT_TRUE(r.ok() && r->elements.size() == 2);
    // NUMSUB replies with the channel name and its count, so element 1 is the count; -1 marks an
    // unexpected reply.
    return r.ok() && r->elements.size() == 2 ? r->elements[1].integer : -1;
  }

  // Polls until the server counts `want` subscribers (it notices a closed
  // connection asynchronously).
  bool SubscribersBecome(const std::string& job, std::int64_t want) {
    // 100 polls of 10ms give the server about one second to notice.
    for (int i = 0; i < 100; ++i) {
      if (Subscribers(job) == want) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::string url_;
  std::unique_ptr<redis::Client> rdb_;
};

TEST_F(SubscriberTest, IntegerMessagesBecomeUpdatesOthersAreSkipped) {
  std::string job = JobID();
  RedisSubscriber sub = NewRedisSubscriber(*rdb_);
  auto updates = sub.Subscribe(Context(), job);
  ASSERT_TRUE(updates.ok()) << updates.error().message();
  // Only "5", "+7", "-3" and "100" pass ParsePercent; the empty string, letters, "1.5", the
  // leading blank and the 20-digit value beyond int64 are skipped, and order is kept.
  for (const char* m : {"5", "abc", "", "+7", "1.5", " 8", "-3", "99999999999999999999", "100"}) Publish(job, m);

  for (std::int64_t want : {5, 7, -3, 100}) {
    auto [ctx, cancel] = WithTimeout(Context(), 2s);
    auto u = (*updates)->Receive(ctx);
    cancel();
    ASSERT_TRUE(u.has_value()) << "missing update " << want;
    EXPECT_EQ(u->JobID, job);
    EXPECT_EQ(u->Percent, want);
  }
  auto [ctx, cancel] = WithTimeout(Context(), 100ms);
  // With the four updates taken, this wait must end by timeout (ctx.Done) and not by a close,
  // since the subscription is still live.
  EXPECT_FALSE((*updates)->Receive(ctx).has_value());
  EXPECT_TRUE(ctx.Done()) << "the stream is still open, just empty";
  cancel();
}

TEST_F(SubscriberTest, SlowReaderLosesNothing) {
  std::string job = JobID();
  auto updates = NewRedisSubscriber(*rdb_).Subscribe(Context(), job);
  ASSERT_TRUE(updates.ok());
  // 30 messages overflow the 8-slot queue; the task waits in Send while the rest stay on the
  // connection, and all 30 must still arrive in order.
  for (int i = 1; i <= 30; ++i) Publish(job, std::to_string(i));
  std::this_thread::sleep_for(100ms);  // the queue fills up meanwhile
  for (int i = 1; i <= 30; ++i) {
    auto [ctx, cancel] = WithTimeout(Context(), 2s);
    auto u = (*updates)->Receive(ctx);
    cancel();
    ASSERT_TRUE(u.has_value()) << i;
    EXPECT_EQ(u->Percent, i);
  }
}

TEST_F(SubscriberTest, EndsAndReleasesTheChannel) {
  struct Case {
    std::string name;
    // Ends the subscription one way; returns true when the output queue is
    // expected to report its close to the reader.
    std::function<bool(CancelFunc&, std::unique_ptr<Updates>&)> end;
  };
  // When the reader drops the queue there is nothing left to read, so end returns false and only
  // the channel's release is checked.
  const Case cases[] = {
      {"context cancelled", [](CancelFunc& cancel, std::unique_ptr<Updates>&) { cancel(); return true; }},
      {"reader drops the queue", [](CancelFunc&, std::unique_ptr<Updates>& u) { u.reset(); return false; }},
  };
  for (const Case& c : cases) {
    std::string job = JobID();
    auto [ctx, cancel] = WithCancel(Context());
    auto updates = NewRedisSubscriber(*rdb_).Subscribe(ctx, job);
    ASSERT_TRUE(updates.ok()) << c.name;
    EXPECT_EQ(Subscribers(job), 1) << c.name;
    auto start = Clock::now();
    bool readable = c.end(cancel, *updates);
    if (readable) {
      auto [wait, stop_wait] = WithTimeout(Context(), 5s);
      EXPECT_FALSE((*updates)->Receive(wait).has_value()) << c.name;
      // A close makes Receive return at once, leaving wait undone; a timeout would mean the queue
      // only went quiet.
      EXPECT_FALSE(wait.Done()) << c.name << ": the queue must be closed, not merely quiet";
      stop_wait();
    }
    EXPECT_LT(Clock::now() - start, 1s) << c.name;
    EXPECT_TRUE(SubscribersBecome(job, 0)) << c.name << ": the Redis subscription must be closed";
    cancel();
  }
}

TEST_F(SubscriberTest, ServerDroppingTheSubscriptionClosesTheQueue) {
  std::string user = "selvarinth-test-progress-" + std::to_string(::getpid());
  // A throwaway user with full rights lets CLIENT KILL USER end only the subscriber's connection
  // and not rdb_'s.
  ASSERT_TRUE(rdb_->Do(Context(), {"ACL", "SETUSER", user, "reset", "on", ">pw", "+@all", "~*", "&*"}).ok());
  std::string url = url_;
  // Inserts "user:pw@" right after the scheme so the new client logs in as that user.
  url.insert(url.find("://") + 3, user + ":pw@");
  auto client = redis::Connect(Context(), url);
  ASSERT_TRUE(client.ok()) << client.error().message();
  auto updates = NewRedisSubscriber(**client).Subscribe(Context(), JobID());
  ASSERT_TRUE(updates.ok());
  // The server drops the subscription's connection; the task's Receive then fails and the task
  // closes the queue.
  ASSERT_TRUE(rdb_->Do(Context(), {"CLIENT", "KILL", "USER", user}).ok());
  auto [wait, stop_wait] = WithTimeout(Context(), 5s);
  EXPECT_FALSE((*updates)->Receive(wait).has_value());
  EXPECT_FALSE(wait.Done()) << "the queue must be closed when the server ends the subscription";
  stop_wait();
  (void)rdb_->Do(Context(), {"ACL", "DELUSER", user});
}

TEST_F(SubscriberTest, FailedSubscribeReturnsTheClientError) {
  // A client closed before Subscribe makes the Redis subscribe fail; the result must equal
  // redis::ErrClosed, showing it passes through unwrapped.
  auto client = redis::NewClient(*redis::ParseURL(url_));
  ASSERT_TRUE(client.ok());
  (*client)->Close();
  auto updates = NewRedisSubscriber(**client).Subscribe(Context(), JobID());
  ASSERT_FALSE(updates.ok());
  EXPECT_EQ(updates.error(), redis::ErrClosed);
}

}  // namespace
}  // namespace selvarinth::progress
