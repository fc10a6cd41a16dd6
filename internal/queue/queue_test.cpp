/*
 * Tests the job queue against a live Redis. SetUp connects a client and deletes the stream, so
 * every test starts with neither entries nor a group. TearDown removes the ACL users a test
 * created. ClientWithout logs in as a user denied one command, which lets FailuresNameTheirStep
 * see which command each queue operation sends and how its error is prefixed. The other tests
 * cover group creation, one delivery per entry, block time and cancel, missing fields, and how
 * Reap chooses by idle time and count.
 */
#include "internal/queue/queue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "internal/testutil/env.h"

namespace selvarinth::queue {
namespace {

using namespace std::chrono_literals;

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    url_ = testutil::RedisURL(2);
    auto c = redis::Connect(Context(), url_);
    ASSERT_TRUE(c.ok()) << c.error().message();
    rdb_ = std::move(*c);
    // Deleting the stream key also drops its consumer group, so each test's New creates the group
    // afresh.
    ASSERT_TRUE(rdb_->Del(Context(), {kStream}).ok());
  }

  void TearDown() override {
    // Results are ignored so that one user that cannot be deleted does not stop the rest from
    // being removed.
    for (const std::string& u : users_) (void)rdb_->Do(Context(), {"ACL", "DELUSER", u});
  }

  Queue MustNew() {
    auto q = New(Context(), *rdb_);
    EXPECT_TRUE(q.ok()) << q.error().message();
    // A non-fatal EXPECT is used because ASSERT cannot return from a function with a value; the
    // fallback Queue lets the test go on after the recorded failure.
    return q.ok() ? *q : Queue(*rdb_);
  }

  // A client logged in as a fresh ACL user that may run everything except
  // `denied`, so a test can see which commands an operation sends.
  std::unique_ptr<redis::Client> ClientWithout(const std::string& denied) {
    // The process id and the denied command keep names apart between concurrent test runs and
    // between cases within one test.
    std::string user = "selvarinth-test-queue-" + std::to_string(::getpid()) + "-" + denied;
    // reset clears the user, on enables it, >pw sets its password, +@all with ~* and &* allows
    // every command, key and channel, and the last rule takes away the one command.
    auto r = rdb_->Do(Context(), {"ACL", "SETUSER", user, "reset", "on", ">pw", "+@all", "~*", "&*", "-" + denied});
    EXPECT_TRUE(r.ok()) << r.error().message();
    users_.push_back(user);
    std::string url = url_;
    url.insert(url.find("://") + 3, user + ":pw@");
    auto c = redis::Connect(Context(), url);
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? std::move(*c) : nullptr;
  }

  std::string url_;
  std::unique_ptr<redis::Client> rdb_;
  std::vector<std::string> users_;
};

TEST_F(QueueTest, GroupCreationIsIdempotentAndReadsFromTheStart) {
  Queue first = MustNew();
  // An Error converts to false when there is none, so ASSERT_FALSE checks success.
  ASSERT_FALSE(first.Enqueue(Context(), "j1", "t1", "a1", "default"));
  // The second program to start finds the group and the waiting entry.
  auto second = New(Context(), *rdb_);
  ASSERT_TRUE(second.ok()) << second.error().message();
  // The group was created with start id 0, so an entry added before the second New is still
  // delivered.
  auto job = second->Claim(Context(), "c1", 100ms);
  ASSERT_TRUE(job.ok()) << job.error().message();
  ASSERT_TRUE(job->has_value());
  EXPECT_EQ((*job)->JobID, "j1");
}

TEST_F(QueueTest, EachEntryGoesToOneConsumerUntilAcknowledged) {
  Queue q = MustNew();
  ASSERT_FALSE(q.Enqueue(Context(), "job-1", "tenant-1", "asset-1", "default"));
  ASSERT_FALSE(q.Enqueue(Context(), "job-2", "tenant-2", "asset-2", "hq"));

  // Consecutive claims by different consumers take the entries in stream order.
  auto a = q.Claim(Context(), "worker-a", 1s);
  auto b = q.Claim(Context(), "worker-b", 1s);
  ASSERT_TRUE(a.ok() && a->has_value()) << a.error().message();
  ASSERT_TRUE(b.ok() && b->has_value()) << b.error().message();
  const Job& ja = **a;
  EXPECT_FALSE(ja.EntryID.empty());
  EXPECT_EQ(ja.JobID, "job-1");
  EXPECT_EQ(ja.TenantID, "tenant-1");
  EXPECT_EQ(ja.AssetID, "asset-1");
  EXPECT_EQ(ja.Preset, "default");
  EXPECT_EQ((*b)->JobID, "job-2");
  EXPECT_EQ((*b)->Preset, "hq");

  auto none = q.Claim(Context(), "worker-c", 50ms);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value()) << "a delivered entry is not delivered again";

  ASSERT_FALSE(q.Ack(Context(), ja.EntryID));
  // No idle filter, the full id range and count 10 list every pending entry; after the Ack only
  // worker-b's entry remains.
  auto pending = rdb_->XPendingExt(Context(), {kStream, kGroup, {}, "-", "+", 10, ""});
  ASSERT_TRUE(pending.ok());
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].id, (*b)->EntryID);
  EXPECT_EQ((*pending)[0].consumer, "worker-b");
}

TEST_F(QueueTest, ClaimOnEmptyStreamReturnsNothingAfterTheBlockTime) {
  Queue q = MustNew();
  auto start = Clock::now();
  auto job = q.Claim(Context(), "c", 200ms);
  auto took = Clock::now() - start;
  ASSERT_TRUE(job.ok()) << job.error().message();
  EXPECT_FALSE(job->has_value());
  // The bounds show the wait lasts the block time and does not become an unbounded wait.
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 2s);
}

TEST_F(QueueTest, CancelEndsAWaitingClaim) {
  Queue q = MustNew();
  // The 10 s block is far longer than the 100 ms until cancel, so a quick return shows the cancel
  // ended the call.
  auto [ctx, cancel] = WithCancel(Context());
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto start = Clock::now();
  auto job = q.Claim(ctx, "c", 10s);
  canceller.join();
  ASSERT_FALSE(job.ok());
  // The prefix is the queue's wrap, and Is still finds ErrCanceled through it.
  EXPECT_EQ(job.error().message(), "queue: read group: context canceled");
  EXPECT_TRUE(job.error().Is(ErrCanceled));
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST_F(QueueTest, MissingFieldsAreEmptyTexts) {
  Queue q = MustNew();
  // Written straight to the stream without the preset field, which Enqueue always sends.
  auto id = rdb_->XAdd(Context(), kStream, {{"job_id", "j"}, {"tenant_id", "t"}, {"asset_id", "a"}});
  ASSERT_TRUE(id.ok());
  auto job = q.Claim(Context(), "c", 100ms);
  ASSERT_TRUE(job.ok() && job->has_value());
  EXPECT_EQ((*job)->EntryID, *id);
  EXPECT_EQ((*job)->JobID, "j");
  EXPECT_EQ((*job)->TenantID, "t");
  EXPECT_EQ((*job)->AssetID, "a");
  EXPECT_EQ((*job)->Preset, "");
}

TEST_F(QueueTest, ReapTakesOverOnlyEntriesIdleLongEnough) {
  Queue q = MustNew();
  ASSERT_FALSE(q.Enqueue(Context(), "stuck", "t", "a", "default"));
  auto claimed = q.Claim(Context(), "crashed", 100ms);
  ASSERT_TRUE(claimed.ok() && claimed->has_value());

  // The entry was claimed moments ago, so XPENDING's 400 ms IDLE filter finds nothing.
  auto early = q.Reap(Context(), "reaper", 400ms, 10);
  ASSERT_TRUE(early.ok()) << early.error().message();
  EXPECT_TRUE(early->empty()) << "not idle long enough yet";

  // 450 ms passes the 400 ms threshold with some margin.
  std::this_thread::sleep_for(450ms);
  auto reaped = q.Reap(Context(), "reaper", 400ms, 10);
  ASSERT_TRUE(reaped.ok()) << reaped.error().message();
  ASSERT_EQ(reaped->size(), 1u);
  EXPECT_EQ((*reaped)[0].EntryID, (*claimed)->EntryID);
  EXPECT_EQ((*reaped)[0].JobID, "stuck");
  EXPECT_EQ((*reaped)[0].Preset, "default");

  auto pending = rdb_->XPendingExt(Context(), {kStream, kGroup, {}, "-", "+", 10, ""});
  ASSERT_TRUE(pending.ok() && pending->size() == 1);
  EXPECT_EQ((*pending)[0].consumer, "reaper");
  // Two deliveries: the first Claim and the takeover.
  EXPECT_EQ((*pending)[0].deliveries, 2);

  // The takeover restarted the idle time, so a different consumer finds nothing idle for 400 ms.
  auto again = q.Reap(Context(), "other", 400ms, 10);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->empty()) << "taking an entry over restarts its idle time";
}

TEST_F(QueueTest, ReapHonoursTheCountOldestFirst) {
  Queue q = MustNew();
  for (const char* id : {"first", "second", "third"}) {
    ASSERT_FALSE(q.Enqueue(Context(), id, "t", "a", "p"));
    // Each entry becomes pending for crashed right after it is added, so the pending list follows
    // stream order.
    ASSERT_TRUE(q.Claim(Context(), "crashed", 100ms).ok());
  }
  std::this_thread::sleep_for(120ms);
  // Three entries are eligible but count is 2, and XPENDING lists by id, so first and second come
  // back.
  auto reaped = q.Reap(Context(), "reaper", 100ms, 2);
  ASSERT_TRUE(reaped.ok()) << reaped.error().message();
  ASSERT_EQ(reaped->size(), 2u);
  EXPECT_EQ((*reaped)[0].JobID, "first");
  EXPECT_EQ((*reaped)[1].JobID, "second");
}

TEST_F(QueueTest, FailuresNameTheirStep) {
  Queue setup = MustNew();
  // With nothing pending, Reap must not send XCLAIM at all: a user who may
  // not run it still reaps an empty list.
  auto no_xclaim = ClientWithout("xclaim");
  ASSERT_NE(no_xclaim, nullptr);
  // Nothing has been claimed yet, so XPENDING is empty even with a 1 ms threshold.
  auto empty = Queue(*no_xclaim).Reap(Context(), "r", 1ms, 10);
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_TRUE(empty->empty());

  ASSERT_FALSE(setup.Enqueue(Context(), "j", "t", "a", "p"));
  ASSERT_TRUE(setup.Claim(Context(), "crashed", 100ms).ok());
  // Lets the pending entry's idle time pass the 1 ms threshold used by the Reap cases.
  std::this_thread::sleep_for(5ms);

  struct Case {
    std::string denied;
    std::function<Error(redis::Client&, Queue&)> op;
    std::string want_prefix;
  };
  const Case cases[] = {
      {"xgroup", [](redis::Client& c, Queue&) { return New(Context(), c).error(); }, "queue: create group: NOPERM"},
      {"xadd", [](redis::Client&, Queue& q) { return q.Enqueue(Context(), "j", "t", "a", "p"); }, "NOPERM"},
      {"xreadgroup", [](redis::Client&, Queue& q) { return q.Claim(Context(), "c", 10ms).error(); },
       "queue: read group: NOPERM"},
      {"xack", [](redis::Client&, Queue& q) { return q.Ack(Context(), "0-1"); }, "NOPERM"},
      {"xpending", [](redis::Client&, Queue& q) { return q.Reap(Context(), "r", 1ms, 10).error(); },
       "queue: xpending: NOPERM"},
      {"xclaim", [](redis::Client&, Queue& q) { return q.Reap(Context(), "r", 1ms, 10).error(); },
       "queue: xclaim: NOPERM"},
  };
  for (const Case& c : cases) {
    // The xclaim user made above is reused; moving it out leaves no_xclaim empty, and only the
    // single xclaim case reads it.
    auto client = c.denied == "xclaim" ? std::move(no_xclaim) : ClientWithout(c.denied);
    ASSERT_NE(client, nullptr) << c.denied;
    Queue q(*client);
    Error err = c.op(*client, q);
    ASSERT_TRUE(err) << c.denied;
    // rfind at position 0 tests for a prefix; Enqueue and Ack return the client's error unwrapped,
    // so their text starts with NOPERM.
    EXPECT_EQ(err.message().rfind(c.want_prefix, 0), 0u) << err.message();
    // NOPERM is an error reply, so it Is(ErrServer), even after the queue wraps it.
    EXPECT_TRUE(err.Is(redis::ErrServer)) << c.denied;
  }
}

}  // namespace
}  // namespace selvarinth::queue
