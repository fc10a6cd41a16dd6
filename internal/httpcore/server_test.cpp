/*
 * Drives a real Server over loopback sockets with a raw client. It covers keep-alive and HEAD,
 * chunked streaming both ways, malformed input, the read and idle timeouts, exceptions escaping
 * handlers, inline dispatch, shutdown with and without a running request, and a client leaving
 * mid-request. Each test builds a Running, which listens before starting Serve on its own thread
 * and shuts down on Stop or destruction; handlers held open coordinate with the test through
 * atomics, a mutex or sleeps.
 */
#include "internal/httpcore/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "internal/httpcore/rawclient.h"

namespace selvarinth::httpcore {
namespace {

using namespace std::chrono_literals;

// A server on a free loopback port serving `handler`.
class Running {
 public:
  // Listen completes before the serve thread starts, so addr() is usable as soon as the
  // constructor returns; port 0 gives each test its own free port.
  Running(Handler handler, ServerOptions opts = {}) : server_(std::move(opts), std::move(handler), logging::Logger()) {
    EXPECT_TRUE(server_.Listen("127.0.0.1:0").ok());
    thread_ = std::thread([this] { serve_result_ = server_.Serve(); });
  }
  ~Running() {
    // Stop joins the thread, so after an explicit Stop this is skipped; otherwise the server gets
    // five seconds to finish.
    if (thread_.joinable()) (void)Stop(5s);
  }
  Error Stop(Clock::duration grace) {
    // Shutdown is what makes Serve return, which lets the join below finish; the error handed back
    // is Shutdown's.
    Error err = server_.Shutdown(Clock::now() + grace);
    thread_.join();
    return err;
  }
  std::string addr() const { return server_.Addr(); }

 private:
  Server server_;
  std::thread thread_;
  Error serve_result_;
};

// Collects the whole body in 7000-byte reads until Read reports 0, answering 400 with the read
// error's text if one fails, then echoes method, path and raw query as headers and the body as the
// response.
void Echo(ResponseWriter& w, Request& r) {
  std::string body;
  char buf[7000];
  while (true) {
    auto n = r.body->Read(buf, sizeof buf);
    if (!n.ok()) {
      w.WriteHeader(400);
      (void)w.Write(n.error().message());
      return;
    }
    if (*n == 0) break;
    body.append(buf, *n);
  }
  w.Header().Set("X-Method", r.method);
  w.Header().Set("X-Path", r.path);
  w.Header().Set("X-Query", r.raw_query);
  (void)w.Write(body);
}

TEST(Server, KeepAliveRequestsOnOneConnectionAndHead) {
  Running s(Echo);
  auto conn = rawclient::Conn::Dial(s.addr());
  ASSERT_TRUE(conn.ok());
  // The path carries %20 and a query; the checks below expect the path decoded to "/a b" but the
  // query left as "x=1".
  ASSERT_TRUE(conn->Send("POST /a%20b?x=1 HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello").ok());
  auto r1 = conn->Read();
  ASSERT_TRUE(r1.ok()) << r1.error().message();
  EXPECT_EQ(r1->status, 200);
  EXPECT_EQ(r1->body, "hello");
  EXPECT_EQ(r1->header.Get("X-Path"), "/a b");
  EXPECT_EQ(r1->header.Get("X-Query"), "x=1");
  // The body goes out in one write, and the answer is expected to carry Content-Length 5 rather
  // than chunked framing.
  EXPECT_EQ(r1->header.Get("Content-Length"), "5");
  EXPECT_FALSE(r1->header.Get("Date").empty());
  ASSERT_TRUE(conn->Send("HEAD /h HTTP/1.1\r\nHost: t\r\n\r\n").ok());
  // Echo runs for HEAD like any request; the answer, read with Read(true), must still carry the
  // handler's headers and an empty body.
  auto r2 = conn->Read(true);
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(r2->header.Get("X-Method"), "HEAD");
  EXPECT_EQ(r2->body, "");
  // A third request on the same connection shows it stayed usable after the HEAD exchange.
  ASSERT_TRUE(conn->Send("GET /again HTTP/1.1\r\nHost: t\r\n\r\n").ok());
  auto r3 = conn->Read();
  ASSERT_TRUE(r3.ok());
  EXPECT_EQ(r3->header.Get("X-Path"), "/again");
}

TEST(Server, StreamsLargeChunkedBodiesBothWays) {
  Running s([](ResponseWriter& w, Request& r) {
    // Read the whole body, then answer with it doubled in flushed pieces.
    std::string body;
    char buf[4096];
    while (true) {
      auto n = r.body->Read(buf, sizeof buf);
      ASSERT_TRUE(n.ok());
      if (*n == 0) break;
      body.append(buf, *n);
    }
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(w.Write(body).ok());
      ASSERT_TRUE(w.Flush().ok());
    }
  });
  std::string payload;
  // Comma-separated integers grow the payload until it reaches 3,000,000 bytes, so the last
  // 100,000-byte piece is short; each size is written in hex, e.g. 100000 becomes 186a0.
  for (int i = 0; payload.size() < 3'000'000; ++i) payload += std::to_string(i) + ",";
  std::string req = "PUT /up HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t off = 0; off < payload.size(); off += 100'000) {
    std::string piece = payload.substr(off, 100'000);
    req += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
  }
  req += "0\r\n\r\n";
  auto conn = rawclient::Conn::Dial(s.addr());
  ASSERT_TRUE(conn.ok());
  std::thread sender([&] { ASSERT_TRUE(conn->Send(req).ok()); });
  auto resp = conn->Read();
  sender.join();
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  // The handler flushes before returning, so the length is unknown when the header goes out and
  // chunked framing is expected; the body must be the payload twice, in order.
  EXPECT_EQ(resp->header.Get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(resp->body, payload + payload);
}

TEST(Server, BadInputGetsAnAnswerAndTheServerCarriesOn) {
  Running s(Echo);
  // Each case gets a fresh connection and must be answered with its status and Connection: close;
  // the last header value alone is 1 << 20 bytes, the default max_header_bytes, so it gets 431.
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET /x HTTP/1.1\r\nBad Header\r\n\r\n", 400},
      {"GET /x HTTP/1.1\r\nHost: t\r\nContent-Length: nope\r\n\r\n", 400},
      {"GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"GET /x HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    auto conn = rawclient::Conn::Dial(s.addr());
    ASSERT_TRUE(conn.ok());
    (void)conn->Send(c.request);  // the server may close before reading all of it
    auto resp = conn->Read();
    ASSERT_TRUE(resp.ok()) << c.request.substr(0, 40) << ": " << resp.error().message();
    EXPECT_EQ(resp->status, c.status) << c.request.substr(0, 40);
    EXPECT_EQ(resp->header.Get("Connection"), "close");
  }
  auto ok = rawclient::Do(s.addr(), "GET", "/still-up");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->status, 200);
}

TEST(Server, SlowClientsAreDropped) {
  ServerOptions opts;
  // Header within 200ms, whole request within 400ms, and 300ms of keep-alive idleness before
  // closing.
  opts.read_header_timeout = 200ms;
  opts.read_timeout = 400ms;
  opts.idle_timeout = 300ms;
  std::mutex mu;
  std::string body_error;
  Running s(
      [&](ResponseWriter& w, Request& r) {
        char buf[256];
        while (true) {
          auto n = r.body->Read(buf, sizeof buf);
          if (!n.ok()) {
            std::lock_guard lock(mu);
            body_error = n.error().message();
          }
          if (!n.ok() || *n == 0) break;
        }
        (void)w.Write("x");
      },
      opts);
  // Header never finished.
  auto slow = rawclient::Conn::Dial(s.addr());
  ASSERT_TRUE(slow.ok());
  ASSERT_TRUE(slow->Send("GET / HTTP/1.1\r\nHost: t\r\n").ok());
  // The header never gets its closing blank line, so the header timeout should close the
  // connection before the client stops waiting.
  EXPECT_TRUE(slow->ClosedByPeer(3000));
  // Body never finished: the handler's read fails at the deadline and the
  // request is dropped.
  auto body = rawclient::Conn::Dial(s.addr());
  ASSERT_TRUE(body.ok());
  // Content-Length promises 100 bytes but only 3 arrive; the handler blocks in Read until the
  // request read deadline, and the client gets no response.
  ASSERT_TRUE(body->Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nabc").ok());
  EXPECT_FALSE(body->Read().ok());
  // Polls up to 200 times, 10ms apart, for the handler to record its error; mu is released around
  // each sleep so the handler can take it, and relocked so the guard's unlock stays balanced.
  for (int i = 0; i < 200; ++i) {
    std::lock_guard lock(mu);
    if (!body_error.empty()) break;
    mu.unlock();
    std::this_thread::sleep_for(10ms);
    mu.lock();
  }
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(body_error, "http: read body deadline exceeded");
  }
  // Idle keep-alive connection.
  auto idle = rawclient::Conn::Dial(s.addr());
  ASSERT_TRUE(idle.ok());
  ASSERT_TRUE(idle->Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n").ok());
  ASSERT_TRUE(idle->Read().ok());
  // After one complete exchange the connection sits idle, and idle_timeout should close it.
  EXPECT_TRUE(idle->ClosedByPeer(3000));
}

TEST(Server, EscapingExceptionsNeverEndTheProcess) {
  // /early throws before writing; /late flushes partial output first, so its status is already
  // sent when it throws; /fine answers normally.
  Running s([](ResponseWriter& w, Request& r) {
    if (r.path == "/late") {
      (void)w.Write("partial");
      (void)w.Flush();
    }
    if (r.path != "/fine") throw std::runtime_error("boom");
    (void)w.Write("fine");
  });
  auto early = rawclient::Do(s.addr(), "GET", "/early");
  ASSERT_TRUE(early.ok());
  EXPECT_EQ(early->status, 500);
  auto late = rawclient::Do(s.addr(), "GET", "/late");  // cut off mid-body: no complete response
  EXPECT_FALSE(late.ok());
  auto fine = rawclient::Do(s.addr(), "GET", "/fine");
  ASSERT_TRUE(fine.ok());
  EXPECT_EQ(fine->body, "fine");
}

TEST(Server, InlineHandlersAnswerAndBodiesStillGoToThePool) {
  ServerOptions opts;
  std::atomic<int> inline_asks{0};
  opts.runs_inline = [&](const Request&) {
    ++inline_asks;
    return true;
  };
  Running s(Echo, opts);
  auto get = rawclient::Do(s.addr(), "GET", "/q");
  ASSERT_TRUE(get.ok());
  EXPECT_EQ(get->header.Get("X-Path"), "/q");
  // The bodiless GET consulted the predicate once; the POST below must not consult it at all.
  EXPECT_EQ(inline_asks.load(), 1);
  auto post = rawclient::Do(s.addr(), "POST", "/p", "", "body");
  ASSERT_TRUE(post.ok());
  EXPECT_EQ(post->body, "body");
  EXPECT_EQ(inline_asks.load(), 1);  // a request with a body is never inline
}

TEST(Server, ShutdownWaitsForRunningRequestsThenGivesUpAtTheDeadline) {
  std::atomic<bool> release{false};
  // The handler ends only on release or when its request context is done, and release is set only
  // after Stop returns.
  Running s([&](ResponseWriter& w, Request& r) {
    while (!release && !r.ctx.Done()) std::this_thread::sleep_for(5ms);
    (void)w.Write("done");
  });
  // A request still running when the deadline passes.
  std::thread client([&] { (void)rawclient::Do(s.addr(), "GET", "/slow"); });
  std::this_thread::sleep_for(100ms);
  auto start = Clock::now();
  Error err = s.Stop(300ms);
  // Shutdown gave up after the 300ms grace with the request still running; the 3s bound checks it
  // did not wait far beyond its deadline.
  EXPECT_EQ(err, ErrDeadlineExceeded);
  EXPECT_LT(Clock::now() - start, 3s);
  release = true;
  client.join();
}

TEST(Server, ShutdownClosesIdleConnectionsAndLetsARunningRequestFinish) {
  std::atomic<bool> release{false};
  Running s([&](ResponseWriter& w, Request&) {
    while (!release) std::this_thread::sleep_for(5ms);
    (void)w.Write("finished");
  });
  // Dialed but never used, so it is an idle connection Shutdown should close.
  auto idle = rawclient::Conn::Dial(s.addr());
  ASSERT_TRUE(idle.ok());
  std::string got;
  std::thread client([&] {
    auto r = rawclient::Do(s.addr(), "GET", "/work");
    if (r.ok()) got = r->body;
  });
  std::this_thread::sleep_for(100ms);
  // Releases the handler 200ms later, while Shutdown is already waiting, so the five-second grace
  // suffices and Stop succeeds.
  std::thread releaser([&] {
    std::this_thread::sleep_for(200ms);
    release = true;
  });
  EXPECT_TRUE(s.Stop(5s).ok());
  client.join();
  releaser.join();
  EXPECT_EQ(got, "finished");
  EXPECT_TRUE(idle->ClosedByPeer(1000));
}

}  // namespace
}  // namespace selvarinth::httpcore

namespace selvarinth::httpcore {
namespace {

TEST(Server, AClientThatLeavesEndsTheRequestContext) {
  std::atomic<int> outcome{0};  // 1: context ended, 2: waited in vain
  Running s([&](ResponseWriter& w, Request& r) {
    // WaitFor is given 10 seconds; outcome 1 means the context ended first, as it should once the
    // client disconnects.
    outcome = r.ctx.WaitFor(std::chrono::seconds(10)) ? 1 : 2;
    (void)w.Write("late");
  });
  {
    auto conn = rawclient::Conn::Dial(s.addr());
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn->Send("GET /stream HTTP/1.1\r\nHost: t\r\n\r\n").ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }  // the client goes away
  // Polls for at most 300 × 10ms, far below the handler's 10-second wait, so only an early end of
  // the context yields 1.
  for (int i = 0; i < 300 && outcome == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(outcome.load(), 1);
}

}  // namespace
}  // namespace selvarinth::httpcore
