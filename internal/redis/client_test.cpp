/*
 * Tests the client in two ways. Some cases run against a live Redis through the RedisTest fixture,
 * which supplies client_, url_, AddUser, URLWithUser and Unique. Others run against FakeServer, a
 * loopback socket that answers with fixed bytes. The fake-server cases check that bad or missing
 * replies end in a prompt, worded error rather than a hang. The live cases cover passwords and
 * database selection, typed commands with binary values, concurrent callers on a small pool,
 * cancelled blocking commands, waits on a full pool, killed connections and a closed client.
 */
#include "internal/redis/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "internal/redis/fixture_test.h"
#include "internal/testutil/env.h"

namespace selvarinth::redis {
namespace {

using namespace std::chrono_literals;

// A server that answers the first command of each connection with fixed
// bytes, then closes or keeps silent, as a broken or hostile peer would.
class FakeServer {
 public:
  FakeServer(std::string reply, bool close_after) : reply_(std::move(reply)), close_after_(close_after) {
    // The address is left with port 0, so the kernel picks a free loopback port, read back with
    // getsockname.
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The serving thread starts only after the fields it reads are set.
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeServer() {
    // Serve polls in 20 ms steps and checks stop_ between them, so join returns soon after.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  bool WaitReadable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      // The 20 ms poll time-out is what lets stop_ be seen while nothing arrives.
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }
  void Serve() {
    while (WaitReadable(fd_)) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      char buf[4096];
      // Only the first read is answered and its contents are ignored, so the first command sent,
      // here Connect's PING, gets reply_.
      if (WaitReadable(c) && ::recv(c, buf, sizeof buf, 0) > 0) {
        [[maybe_unused]] ssize_t n = ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        // Silent peer: hold the connection until the client gives up.
        while (!close_after_ && WaitReadable(c) && ::recv(c, buf, sizeof buf, 0) > 0) {
        }
      }
      ::close(c);
    }
  }

  std::string reply_;
  bool close_after_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

Options Local(int port) {
  Options o;
  o.host = "127.0.0.1";
  o.port = static_cast<std::uint16_t>(port);
  // A short read time-out keeps the silent-peer cases well within the 2 s bound checked below.
  o.read_timeout = 300ms;
  return o;
}

TEST(Connect, FailuresCarryTheirStep) {
  // The test expects nothing listening on this port, so the dial is refused.
  int port = testutil::FreePort();
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1/0", "redis: parse url: invalid URL scheme: \"http\""},
      {"redis://127.0.0.1/zero", "redis: parse url: invalid database number: \"zero\""},
      {"redis://127.0.0.1:" + std::to_string(port) + "/0",
       "redis: ping: dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused"},
  };
  for (const auto& [url, want] : cases) {
    auto c = Connect(Context(), url);
    ASSERT_FALSE(c.ok()) << url;
    EXPECT_EQ(c.error().message(), want);
  }
}

TEST(Connect, MalformedOrMissingRepliesAreErrorsNotHangs) {
  struct Case {
    std::string reply;
    bool close_after;
    std::string want;  // start of the message after "redis: ping: "
  };
  const Case cases[] = {
      {"?garbage\r\n", false, "redis: protocol error: unknown reply type byte"},
      {"$99999999999\r\n", false, "redis: protocol error: bulk length over limit"},
      {":1x\r\n", false, "redis: protocol error: bad integer"},
      {"*0\r\n", false, "redis: protocol error: unexpected array reply to PING"},
      {"*1\r\n", false, "redis: i/o timeout"},                 // half a reply, then silence
      {"$3\r\nabc", true, "read tcp 127.0.0.1:"},            // half a reply, then gone
      {std::string(70000, '+'), false, "redis: protocol error: line too long"},
  };
  for (const Case& c : cases) {
    // A new server for each case, so each Connect sees only its own reply.
    FakeServer server(c.reply, c.close_after);
    auto start = Clock::now();
    auto client = Connect(Context(), Local(server.port()));
    ASSERT_FALSE(client.ok()) << c.reply.substr(0, 20);
    // rfind at position 0 tests for a prefix; network errors go on with a port number that differs
    // per run.
    EXPECT_EQ(client.error().message().rfind("redis: ping: " + c.want, 0), 0u) << client.error().message();
    // Every case must end by itself, the silent ones through the 300 ms read time-out.
    EXPECT_LT(Clock::now() - start, 2s) << c.reply.substr(0, 20);
  }
}

TEST_F(RedisTest, WrongPasswordAndUnknownDatabaseAreRefused) {
  // The user may use every command, key and channel, so only the password decides.
  std::string user = AddUser("right-password", {"+@all", "~*", "&*"});
  auto ok = Connect(Context(), URLWithUser(user + ":right-password"));
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  auto info = (*ok)->Do(Context(), {"CLIENT", "INFO"});
  ASSERT_TRUE(info.ok()) << info.error().message();
  // The spaces around each field keep a longer value such as db=10 from matching.
  EXPECT_NE(info->str.find(" user=" + user + " "), std::string::npos) << info->str;
  EXPECT_NE(info->str.find(" db=1 "), std::string::npos) << info->str;

  auto wrong = Connect(Context(), URLWithUser(user + ":wrong-password"));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message().rfind("redis: ping: WRONGPASS", 0), 0u) << wrong.error().message();
  EXPECT_TRUE(wrong.error().Is(ErrServer));

  // Swaps the URL's database path for 999, a number the server rejects at SELECT.
  std::string bad_db = url_.substr(0, url_.rfind('/')) + "/999";
  auto db = Connect(Context(), bad_db);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().message(), "redis: ping: ERR DB index is out of range");
}

TEST_F(RedisTest, TypedCommands) {
  Context ctx;
  std::string key = Unique("key");
  // The 14-byte value holds a NUL and a CRLF, so it survives only when sent as a length-prefixed
  // bulk string.
  std::string value("bin\0ary\r\nvalue", 14);
  ASSERT_FALSE(client_->Set(ctx, key, value, 5s));
  auto pttl = client_->Do(ctx, {"PTTL", key});
  ASSERT_TRUE(pttl.ok());
  EXPECT_GT(pttl->integer, 0);
  // PTTL is in milliseconds: positive and at most the 5 s expiry.
  EXPECT_LE(pttl->integer, 5000);

  auto got = client_->Get(ctx, key);
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, value);

  auto missing = client_->Get(ctx, Unique("absent"));
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  ASSERT_FALSE(client_->Set(ctx, key, "no expiry"));
  auto ttl = client_->Do(ctx, {"PTTL", key});
  ASSERT_TRUE(ttl.ok());
  EXPECT_EQ(ttl->integer, -1) << "a plain SET drops the earlier expiry";

  auto del = client_->Del(ctx, {key, Unique("absent")});
  ASSERT_TRUE(del.ok());
  EXPECT_EQ(*del, 1);

  // An error reply is the server's text, and the connection stays usable.
  ASSERT_FALSE(client_->Set(ctx, key, "text"));
  // INCR on non-numeric text is a server error reply; the Ping after it shows the connection was
  // kept.
  auto incr = client_->Do(ctx, {"INCR", key});
  ASSERT_FALSE(incr.ok());
  EXPECT_TRUE(incr.error().Is(ErrServer));
  EXPECT_EQ(incr.error().message(), "ERR value is not an integer or out of range");
  EXPECT_FALSE(client_->Ping(ctx));
}

TEST_F(RedisTest, ConcurrentCallersGetTheirOwnReplies) {
  auto o = ParseURL(url_);
  ASSERT_TRUE(o.ok());
  // Eight threads on two connections must wait and share; a reply given to the wrong caller would
  // show up as a mismatch.
  o->pool_size = 2;
  auto client = Connect(Context(), *o);
  ASSERT_TRUE(client.ok()) << client.error().message();
  std::string counter = Unique("counter");
  constexpr int kThreads = 8, kRounds = 150;
  std::atomic<int> mismatches{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string own = Unique("own");
      for (int i = 0; i < kRounds; ++i) {
        std::string v = std::to_string(t) + ":" + std::to_string(i);
        // An Error converts to true on failure.
        if ((*client)->Set(Context(), own, v) || !(*client)->Do(Context(), {"INCR", counter}).ok()) {
          failures++;
          continue;
        }
        auto got = (*client)->Get(Context(), own);
        if (!got.ok() || !got->has_value() || **got != v) mismatches++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(mismatches.load(), 0);
  auto total = (*client)->Get(Context(), counter);
  ASSERT_TRUE(total.ok() && total->has_value());
  // Every round of every thread counted once: 8 × 150 = 1200.
  EXPECT_EQ(**total, std::to_string(kThreads * kRounds));
}

TEST_F(RedisTest, ContextEndsBlockedCommandsAndClientRecovers) {
  std::string list = Unique("list");
  {
    auto [ctx, cancel] = WithCancel(Context());
    std::thread canceller([&] {
      std::this_thread::sleep_for(100ms);
      cancel();
    });
    auto start = Clock::now();
    // BLPOP with 0 waits forever on the server and block zero sets no client deadline, so only the
    // cancel can end it.
    auto r = client_->DoBlocking(ctx, {"BLPOP", list, "0"}, Duration::zero());
    canceller.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ErrCanceled);
    EXPECT_LT(Clock::now() - start, 2s);
  }
  {
    auto [ctx, cancel] = WithTimeout(Context(), 150ms);
    auto start = Clock::now();
    auto r = client_->DoBlocking(ctx, {"BLPOP", list, "0"}, Duration::zero());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ErrDeadlineExceeded);
    // The call lasts at least until the Context's 150 ms deadline.
    EXPECT_GE(Clock::now() - start, 150ms);
    EXPECT_LT(Clock::now() - start, 2s);
    cancel();
  }
  // The server's own time-out is an answer, not an error.
  auto timed_out = client_->DoBlocking(Context(), {"BLPOP", list, "0.1"}, 100ms);
  ASSERT_TRUE(timed_out.ok()) << timed_out.error().message();
  EXPECT_TRUE(timed_out->IsNil());
  // A cancelled call must not leave an orphan BLPOP that eats a later push.
  ASSERT_TRUE(client_->Do(Context(), {"RPUSH", list, "x"}).ok());
  auto len = client_->Do(Context(), {"LLEN", list});
  ASSERT_TRUE(len.ok());
  // A length of 1 shows the push was not popped by a BLPOP left over from the cancelled calls.
  EXPECT_EQ(len->integer, 1);

  auto [done, cancel] = WithCancel(Context());
  // A Context already cancelled fails the call before any connection is taken.
  cancel();
  EXPECT_EQ(client_->Ping(done), ErrCanceled);
  EXPECT_FALSE(client_->Ping(Context()));
}

TEST_F(RedisTest, FullPoolWaitHonoursContextAndSlowRepliesTimeOut) {
  auto o = ParseURL(url_);
  ASSERT_TRUE(o.ok());
  o->pool_size = 1;
  // 3 s is longer than the holder's 1.5 s WAIT, so the holder does not time out first.
  o->read_timeout = 3s;
  auto client = Connect(Context(), *o);
  ASSERT_TRUE(client.ok()) << client.error().message();

  // WAIT with no replicas holds the only connection for its time-out.
  std::thread holder([&] { (void)(*client)->Do(Context(), {"WAIT", "1", "1500"}); });
  std::this_thread::sleep_for(100ms);
  auto [ctx, cancel] = WithTimeout(Context(), 100ms);
  auto start = Clock::now();
  // Ping waits in Acquire for the only slot, and the 100 ms deadline ends that wait.
  EXPECT_EQ((*client)->Ping(ctx), ErrDeadlineExceeded);
  EXPECT_LT(Clock::now() - start, 1s) << "the wait for a slot must end with the context, not with the holder";
  cancel();
  holder.join();
  // Once the holder returns, its connection serves the next call.
  EXPECT_FALSE((*client)->Ping(Context()));

  // 100 ms is shorter than the 1000 ms WAIT, so the round trip gives ErrTimeout and closes that
  // connection.
  o->read_timeout = 100ms;
  auto impatient = Connect(Context(), *o);
  ASSERT_TRUE(impatient.ok());
  auto slow = (*impatient)->Do(Context(), {"WAIT", "1", "1000"});
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error(), ErrTimeout);
  EXPECT_FALSE((*impatient)->Ping(Context())) << "a fresh connection replaces the timed-out one";
}

TEST_F(RedisTest, ConnectionClosedByServerWhileIdleIsReplaced) {
  auto o = ParseURL(url_);
  ASSERT_TRUE(o.ok());
  o->pool_size = 1;
  auto client = Connect(Context(), *o);
  ASSERT_TRUE(client.ok());
  // CLIENT ID names the pool's only connection, so the fixture's own client can kill it.
  auto id = (*client)->Do(Context(), {"CLIENT", "ID"});
  ASSERT_TRUE(id.ok());
  auto killed = client_->Do(Context(), {"CLIENT", "KILL", "ID", std::to_string(id->integer)});
  ASSERT_TRUE(killed.ok()) << killed.error().message();
  // Gives the server time to close the socket before the pooled connection is used again.
  std::this_thread::sleep_for(50ms);
  // The Ping succeeds, so the killed connection was replaced rather than reported.
  EXPECT_FALSE((*client)->Ping(Context()));
}

TEST_F(RedisTest, ClosedClientRefusesCalls) {
  client_->Close();
  EXPECT_EQ(client_->Ping(Context()), ErrClosed);
  // Subscribe checks closed by itself, since it never goes through the pool.
  EXPECT_EQ(client_->Subscribe(Context(), {"x"}).error(), ErrClosed);
  auto again = Connect(Context(), url_);  // TearDown needs a live client
  ASSERT_TRUE(again.ok());
  client_ = std::move(*again);
}

}  // namespace
}  // namespace selvarinth::redis
