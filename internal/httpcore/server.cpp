#include "internal/httpcore/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "internal/httpcore/pool.h"

namespace selvarinth::httpcore {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Concrete executor types throughout: no type erasure on the hot path.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Acceptor = asio::basic_socket_acceptor<tcp, Executor>;
using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Executor>;
template <typename T>
using Task = asio::awaitable<T, Executor>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable_t<Executor>{});
constexpr std::int64_t kNoDeadline = std::numeric_limits<std::int64_t>::max();
constexpr std::size_t kFlushThreshold = 64 * 1024;  // body bytes buffered before they go out
constexpr std::size_t kMaxDrain = 256 * 1024;       // unread body we skip to keep a connection

std::int64_t ToTicks(Clock::time_point t) { return t.time_since_epoch().count(); }
Clock::time_point FromTicks(std::int64_t n) { return Clock::time_point(Clock::duration(n)); }

// "Date" value, formatted once a second per thread.
std::string_view HttpDate() {
  thread_local std::time_t cached = 0;
  thread_local char buf[40];
  thread_local std::size_t len = 0;
  std::time_t now = std::time(nullptr);
  if (now != cached) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    len = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached = now;
  }
  return {buf, len};
}

bool BodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

// Header values must not end the header early: CR and LF become blanks.
void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ");
  std::size_t start = out.size();
  out.append(value);
  if (value.find_first_of("\r\n") != std::string_view::npos) {
    for (std::size_t i = start; i < out.size(); ++i) {
      if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
    }
  }
  out.append("\r\n");
}

std::string CannedResponse(int status, std::string_view body) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
      status, StatusText(status), body.size(), body);
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

// One blocking operation a handler thread waits for while the connection's
// I/O thread carries it out.
struct PendingOp {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  error_code ec;
  std::size_t n = 0;

  void Complete(error_code e, std::size_t bytes) {
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      ec = e;
      n = bytes;
    }
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return done; });
  }
};

Error IOError(std::string_view what, const error_code& ec) {
  if (ec == beast::error::timeout) return Errorf("http: {} deadline exceeded", what);
  return Errorf("http: {}: {}", what, ec.message());
}

}  // namespace

struct Conn;

struct Server::Impl {
  Impl(ServerOptions o, Handler h, logging::Logger l)
      : opt(std::move(o)), handler(std::move(h)), logger(std::move(l)), pool(opt.max_handler_threads) {
    unsigned n = opt.io_threads ? opt.io_threads : std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) {
      iocs.push_back(std::make_unique<asio::io_context>(1));
      work.push_back(asio::make_work_guard(*iocs.back()));
    }
    // Deadlines are checked this often: a quarter of the shortest limit,
    // between 10 ms and 1 s.
    Duration shortest = std::min({opt.read_header_timeout, opt.read_timeout, opt.write_timeout, opt.idle_timeout});
    sweep_interval = std::clamp<Duration>(shortest / 4, std::chrono::milliseconds(10), std::chrono::seconds(1));
  }

  void RunHandler(ResponseWriter& w, Request& r);
  Task<void> Accept();
  Task<void> Session(std::shared_ptr<Conn> c);
  // Closes connections whose current read or write outlived its deadline.
  Task<void> Sweep();
  bool SetIdle(Conn& c, bool idle);  // false: shutting down, close instead
  void Remove(const std::shared_ptr<Conn>& c);

  ServerOptions opt;
  Handler handler;
  logging::Logger logger;
  // One io_context per I/O thread: a connection lives on one of them, so its
  // operations never run concurrently and need no strand.
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::size_t next_ioc = 0;  // accept loop only
  std::optional<Acceptor> acceptor;
  std::string addr;
  Error accept_error;

  std::mutex mu;
  std::condition_variable cv;
  std::set<std::shared_ptr<Conn>> conns;  // guarded by mu
  std::atomic<bool> shutting_down{false};
  Duration sweep_interval{};
  bool io_stopped = false;                // guarded by mu

  // Declared last: destroyed first, so handler threads are joined while the
  // connections they use still exist.
  BlockingPool pool;
};

struct Conn : std::enable_shared_from_this<Conn> {
  Conn(Server::Impl& s, Socket sock) : server(s), socket(std::move(sock)), done_timer(socket.get_executor()) {}

  Server::Impl& server;
  Socket socket;
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::buffer_body>> parser;
  Timer done_timer;
  std::string remote;
  bool handler_done = false;  // I/O thread only
  std::atomic<bool> idle{false};
  // The deadline of the read or write in flight (kNoDeadline when none);
  // the sweeper closes the socket once it passes and sets timed_out.
  std::atomic<std::int64_t> op_deadline{kNoDeadline};
  std::atomic<bool> timed_out{false};

  // Starts the clock for one operation; false when its deadline has
  // already passed (the connection is then closed as timed out).
  bool Arm(Clock::time_point deadline) {
    if (Clock::now() >= deadline) {
      timed_out = true;
      error_code ignored;
      socket.close(ignored);
      return false;
    }
    op_deadline = ToTicks(deadline);
    return true;
  }
  // Stops the clock; a failure of a timed-out connection reads as a timeout.
  error_code Disarm(error_code ec) {
    op_deadline = kNoDeadline;
    return ec && timed_out ? error_code(beast::error::timeout) : ec;
  }
  std::atomic<std::int64_t> read_deadline{0};
  std::atomic<std::int64_t> write_deadline{0};
  bool body_done = true;         // handler thread while it runs, else I/O thread
  bool expect_continue = false;  // handler thread while it runs, else I/O thread

  std::mutex op_mu;
  std::shared_ptr<PendingOp> op;  // guarded by op_mu
  bool killed = false;            // guarded by op_mu
  CancelFunc cancel_request;      // guarded by op_mu

  // Runs `start` on the connection's I/O thread and waits for it to
  // complete the op.
  std::pair<error_code, std::size_t> Blocking(std::function<void(std::shared_ptr<PendingOp>)> start) {
    auto pending = std::make_shared<PendingOp>();
    {
      std::lock_guard lock(op_mu);
      if (killed) return {asio::error::operation_aborted, 0};
      op = pending;
    }
    asio::post(socket.get_executor(), [self = shared_from_this(), pending, start = std::move(start)] { start(pending); });
    pending->Wait();
    std::lock_guard lock(op_mu);
    op.reset();
    return {pending->ec, pending->n};
  }

  Error WriteBlocking(std::string_view bytes) {
    auto [ec, n] = Blocking([this, bytes](std::shared_ptr<PendingOp> p) {
      if (!Arm(FromTicks(write_deadline.load()))) return p->Complete(beast::error::timeout, 0);
      asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()),
                        [this, p](error_code e, std::size_t k) { p->Complete(Disarm(e), k); });
    });
    if (ec) return IOError("write", ec);
    return Error();
  }

  // Fills as much of buf as the connection has ready (at least one byte,
  // unless the body ended): one hand-over between threads per buffer, not
  // per network read, keeps uploads fast.
  Task<void> ReadSome(char* buf, std::size_t n, std::shared_ptr<PendingOp> p) {
    auto& body = parser->get().body();
    error_code ec;
    std::size_t got = 0;
    while (got < n) {
      body.data = buf + got;
      body.size = n - got;
      body.more = true;
      if (!Arm(FromTicks(read_deadline.load()))) {
        ec = beast::error::timeout;
        break;
      }
      auto [e0, unused] = co_await http::async_read_some(socket, buffer, *parser, kTuple);
      (void)unused;
      error_code e = Disarm(e0);
      got = n - body.size;
      if (e == http::error::need_buffer) e = {};
      ec = e;
      if (parser->is_done()) body_done = true;
      if (ec || body_done) break;
      if (got > 0 && buffer.size() == 0) {
        error_code avail_ec;
        if (socket.available(avail_ec) == 0 || avail_ec) break;  // nothing more waiting now
      }
    }
    p->Complete(ec, got);
  }

  void CancelRequest() {
    std::lock_guard lock(op_mu);
    if (cancel_request) cancel_request();
  }

  // Called only after the I/O threads have stopped: nothing completes the
  // pending operation any more, so fail it and end the request.
  void Kill() {
    std::lock_guard lock(op_mu);
    killed = true;
    if (op) op->Complete(asio::error::operation_aborted, 0);
    if (cancel_request) cancel_request();
  }
};

namespace {

class ConnBody final : public BodyReader {
 public:
  explicit ConnBody(Conn& c) : c_(c) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (c_.body_done || n == 0) return std::size_t{0};
    if (failed_) return failed_;
    if (c_.expect_continue) {
      c_.expect_continue = false;
      if (auto err = c_.WriteBlocking("HTTP/1.1 100 Continue\r\n\r\n")) return failed_ = err;
    }
    auto [ec, got] = c_.Blocking([this, buf, n](std::shared_ptr<PendingOp> p) {
      asio::co_spawn(c_.socket.get_executor(), c_.ReadSome(buf, n, p), asio::detached);
    });
    if (ec) return failed_ = IOError("read body", ec);
    return got;
  }

 private:
  Conn& c_;
  Error failed_;
};

class NoBody final : public BodyReader {
 public:
  Result<std::size_t> Read(char*, std::size_t) override { return std::size_t{0}; }
};

// The response side. In deferred mode (handlers on the I/O thread) every
// byte is collected and sent by the session when the handler returns; in
// blocking mode bytes go out from the handler thread as they are flushed.
class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(Conn& c, bool deferred, bool head, bool http10, bool close)
      : c_(c), deferred_(deferred), head_(head), http10_(http10), close_(close) {}

  Headers& Header() override { return header_; }
  bool Started() const override { return status_ != 0; }
  int Status() const override { return status_; }
  void SetReadDeadline(Clock::time_point t) override { c_.read_deadline = ToTicks(t); }
  void SetWriteDeadline(Clock::time_point t) override { c_.write_deadline = ToTicks(t); }

  void WriteHeader(int status) override {
    if (status_ != 0) return;
    status_ = status < 100 || status > 999 ? 500 : status;
    if (auto cl = header_.Get("Content-Length"); !cl.empty()) {
      std::int64_t v = 0;
      bool ok = true;
      for (char ch : cl) ok = ok && ch >= '0' && ch <= '9';
      if (ok && cl.size() < 19) {
        for (char ch : cl) v = v * 10 + (ch - '0');
        declared_ = v;
      } else {
        header_.Del("Content-Length");
      }
    }
  }

  Error Write(std::string_view data) override {
    if (status_ == 0) WriteHeader(200);
    if (err_) return err_;
    if (!BodyAllowed(status_)) return Error::New("http: request method or response status code does not allow body");
    if (declared_ >= 0 && body_total_ + std::int64_t(data.size()) > declared_) {
      close_ = true;
      return Error::New("http: wrote more than the declared Content-Length");
    }
    body_total_ += std::int64_t(data.size());
    if (head_) return Error();
    if (!committed_) {
      pending_.append(data);
      if (!deferred_ && pending_.size() >= kFlushThreshold) return Flush();
      return Error();
    }
    if (chunked_) {
      if (data.empty()) return Error();
      fmt::format_to(std::back_inserter(pending_), "{:x}\r\n", data.size());
      pending_.append(data);
      pending_ += "\r\n";
    } else {
      pending_.append(data);
    }
    if (!deferred_ && pending_.size() >= kFlushThreshold) return Send();
    return Error();
  }

  Error Flush() override {
    if (status_ == 0) WriteHeader(200);
    if (err_) return err_;
    if (deferred_) return Error();  // everything goes out when the handler returns
    if (!committed_) {
      std::string body = std::move(pending_);
      pending_ = Head(false);
      if (chunked_ && !body.empty()) {
        fmt::format_to(std::back_inserter(pending_), "{:x}\r\n", body.size());
        pending_.append(body);
        pending_ += "\r\n";
      } else {
        pending_.append(body);
      }
    }
    return Send();
  }

  // Completes the response after the handler returned.
  Error Finish() {
    if (aborted_) return Error::New("http: response aborted");
    if (status_ == 0) WriteHeader(200);
    if (err_) return err_;
    if (!committed_) {
      std::string body = std::move(pending_);
      pending_ = Head(true);
      pending_.append(body);
    } else {
      if (chunked_) pending_ += "0\r\n\r\n";
      if (declared_ >= 0 && body_total_ < declared_) close_ = true;  // the client waits for bytes that never come
    }
    if (deferred_) return Error();
    return Send();
  }

  void Abort() override {
    aborted_ = true;
    close_ = true;
  }

  std::string TakeDeferred() { return std::move(pending_); }
  bool KeepAlive() const { return !close_ && !err_ && !aborted_; }
  bool Committed() const { return committed_; }

 private:
  std::string Head(bool final) {
    committed_ = true;
    std::string head;
    head.reserve(256);
    fmt::format_to(std::back_inserter(head), "HTTP/1.1 {} {}\r\n", status_, StatusText(status_));
    header_.Del("Transfer-Encoding");
    if (!BodyAllowed(status_)) header_.Del("Content-Length");
    for (const auto& [name, value] : header_.fields()) AppendField(head, name, value);
    if (!header_.Has("Date")) AppendField(head, "Date", HttpDate());
    if (BodyAllowed(status_) && declared_ < 0) {
      if (final) {
        if (!(head_ && body_total_ == 0)) fmt::format_to(std::back_inserter(head), "Content-Length: {}\r\n", body_total_);
      } else if (http10_) {
        close_ = true;  // the end of the body is the end of the connection
      } else {
        chunked_ = true;
        head += "Transfer-Encoding: chunked\r\n";
      }
    }
    if (close_) head += "Connection: close\r\n";
    head += "\r\n";
    return head;
  }

  Error Send() {
    if (pending_.empty()) return Error();
    std::string out = std::move(pending_);
    pending_.clear();
    if (auto err = c_.WriteBlocking(out)) {
      err_ = err;
      close_ = true;
      c_.CancelRequest();  // nobody is listening any more
    }
    return err_;
  }

  Conn& c_;
  const bool deferred_;
  const bool head_;
  const bool http10_;
  bool close_;
  Headers header_;
  int status_ = 0;
  std::int64_t declared_ = -1;  // Content-Length set by the handler
  std::int64_t body_total_ = 0;
  std::string pending_;
  bool committed_ = false;
  bool chunked_ = false;
  bool aborted_ = false;
  Error err_;
};

// What one request needs while its handler runs on a pool thread; shared
// so it outlives an abandoned session.
struct Exchange {
  Request req;
  std::optional<ConnWriter> writer;
  std::optional<ConnBody> body;
};

}  // namespace

// Unexpected exceptions escaping the handler chain must never end the
// process; the connection closes instead (the API's own guard answers 500
// before this one sees anything).
void Server::Impl::RunHandler(ResponseWriter& w, Request& r) {
  auto& cw = static_cast<ConnWriter&>(w);
  try {
    handler(w, r);
  } catch (const std::exception& e) {
    logger.Error("http handler failed", {{"err", e.what()}, {"path", r.path}});
    if (!cw.Committed() && !cw.Started()) {
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(500);
      (void)w.Write("Internal Server Error\n");
    } else {
      cw.Abort();
    }
  } catch (...) {
    logger.Error("http handler failed", {{"err", "unknown exception"}, {"path", r.path}});
    cw.Abort();
  }
}

// Without a lock: a shutdown sets its flag and then looks for idle
// connections, a connection marks itself idle and then looks at the flag,
// so one of the two always sees the other.
bool Server::Impl::SetIdle(Conn& c, bool idle) {
  c.idle = idle;
  return !(idle && shutting_down);
}

void Server::Impl::Remove(const std::shared_ptr<Conn>& c) {
  {
    std::lock_guard lock(mu);
    conns.erase(c);
  }
  cv.notify_all();
}

Task<void> Server::Impl::Sweep() {
  Timer tick(iocs[0]->get_executor());
  while (true) {
    tick.expires_after(sweep_interval);
    auto [ec] = co_await tick.async_wait(kTuple);
    if (ec) co_return;
    std::int64_t now = ToTicks(Clock::now());
    std::vector<std::shared_ptr<Conn>> expired;
    {
      std::lock_guard lock(mu);
      for (const auto& c : conns) {
        if (c->op_deadline.load() <= now && !c->timed_out.exchange(true)) expired.push_back(c);
      }
    }
    for (auto& c : expired) {
      asio::post(c->socket.get_executor(), [c] {
        error_code ignored;
        c->socket.close(ignored);
      });
    }
  }
}

Task<void> Server::Impl::Accept() {
  while (true) {
    auto& target = *iocs[next_ioc++ % iocs.size()];
    auto [ec, sock] = co_await acceptor->async_accept(target.get_executor(), kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
      // Out of descriptors and the like: back off briefly, keep serving.
      logger.Warn("http accept failed", {{"err", ec.message()}});
      Timer pause(iocs[0]->get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(kTuple);
      continue;
    }
    error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    auto remote = sock.remote_endpoint(ignored);
    auto c = std::make_shared<Conn>(*this, std::move(sock));
    c->remote = ignored ? std::string() : FormatEndpoint(remote);
    {
      std::lock_guard lock(mu);
      if (shutting_down) continue;  // the socket closes with c
      conns.insert(c);
    }
    asio::co_spawn(c->socket.get_executor(), Session(c), asio::detached);
  }
}

Task<void> Server::Impl::Session(std::shared_ptr<Conn> c) {
  try {
    // Room for 64 KiB per network read (the buffer starts small).
    c->buffer.reserve(64 * 1024);
    bool first = true;
    auto accepted = Clock::now();
    while (true) {
      if (c->buffer.size() == 0) {
        // Until its first byte arrives a connection counts as idle, so a
        // shutdown closes it at once. A kept-alive connection gets the idle
        // time for that; a new one the header time.
        if (!SetIdle(*c, true)) break;
        if (!c->Arm(first ? accepted + opt.read_header_timeout : Clock::now() + opt.idle_timeout)) break;
        auto [ec, n] = co_await c->socket.async_read_some(c->buffer.prepare(8192), kTuple);
        SetIdle(*c, false);
        if (c->Disarm(ec)) break;
        c->buffer.commit(n);
      }
      auto start = first ? accepted : Clock::now();
      first = false;
      c->parser.emplace();
      c->parser->header_limit(static_cast<std::uint32_t>(opt.max_header_bytes));
      c->parser->body_limit(boost::none);
      if (!c->Arm(start + opt.read_header_timeout)) break;
      auto [ec0, unused] = co_await http::async_read_header(c->socket, c->buffer, *c->parser, kTuple);
      (void)unused;
      error_code ec = c->Disarm(ec0);
      if (ec) {
        std::string canned;
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
          canned = CannedResponse(431, "431 Request Header Fields Too Large");
        } else if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
                   ec != http::error::end_of_stream && ec != http::error::partial_message) {
          canned = CannedResponse(400, "400 Bad Request");
        }
        if (!canned.empty()) {
          if (c->Arm(Clock::now() + std::chrono::seconds(5))) {
            co_await asio::async_write(c->socket, asio::buffer(canned), kTuple);
            (void)c->Disarm(error_code());
          }
        }
        break;
      }

      auto ex = std::make_shared<Exchange>();
      Request& req = ex->req;
      auto& msg = c->parser->get();
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      std::string_view target = req.target;
      if (target.starts_with("http://") || target.starts_with("https://")) {
        auto slash = target.find('/', target.find("//") + 2);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      }
      auto qmark = target.find('?');
      std::string_view raw_path = target.substr(0, qmark);
      if (qmark != std::string_view::npos) req.raw_query = std::string(target.substr(qmark + 1));
      auto path = PercentDecode(raw_path, false);
      bool bad_path = !path || ((path->empty() || path->front() != '/') && !(req.method == "OPTIONS" && raw_path == "*"));
      if (bad_path) {
        std::string canned = CannedResponse(400, "400 Bad Request");
        if (c->Arm(Clock::now() + std::chrono::seconds(5))) {
          co_await asio::async_write(c->socket, asio::buffer(canned), kTuple);
          (void)c->Disarm(error_code());
        }
        break;
      }
      req.path = std::move(*path);
      for (const auto& field : msg) req.header.Add(field.name_string(), field.value());
      req.host = std::string(req.header.Get("Host"));
      req.remote_addr = c->remote;
      c->body_done = c->parser->is_done();
      if (auto cl = c->parser->content_length()) req.content_length = static_cast<std::int64_t>(*cl);
      else req.content_length = c->body_done ? 0 : -1;
      c->expect_continue = !c->body_done && EqualFold(req.header.Get("Expect"), "100-continue");
      c->read_deadline = ToTicks(start + opt.read_timeout);
      c->write_deadline = ToTicks(Clock::now() + opt.write_timeout);

      bool close = shutting_down || !msg.keep_alive();
      bool http10 = msg.version() < 11;
      bool head = req.method == "HEAD";
      bool inline_ok = c->body_done && opt.runs_inline && opt.runs_inline(req);
      ex->writer.emplace(*c, inline_ok, head, http10, close);
      if (inline_ok) {
        // Inline handlers never wait, so their context needs no cancellation.
        NoBody none;
        req.body = &none;
        RunHandler(*ex->writer, req);
        req.body = nullptr;
        (void)ex->writer->Finish();
        std::string out = ex->writer->TakeDeferred();
        if (!c->Arm(FromTicks(c->write_deadline.load()))) break;
        auto [wec, wn] = co_await asio::async_write(c->socket, asio::buffer(out), kTuple);
        (void)wn;
        if (c->Disarm(wec) || !ex->writer->KeepAlive()) break;
      } else {
        auto [ctx, cancel] = WithCancel(Context());
        req.ctx = ctx;
        {
          std::lock_guard lock(c->op_mu);
          c->cancel_request = cancel;
        }
        ex->body.emplace(*c);
        req.body = &*ex->body;
        c->handler_done = false;
        c->done_timer.expires_at(Clock::time_point::max());
        pool.Submit([this, c, ex, cancel] {
          RunHandler(*ex->writer, ex->req);
          (void)ex->writer->Finish();
          cancel();
          asio::post(c->socket.get_executor(), [c] {
            c->handler_done = true;
            error_code ignored;
            c->socket.cancel(ignored);  // ends the watch below
            c->done_timer.cancel();
          });
        });
        // With the whole request read, watch the connection while the
        // handler runs: a client that goes away ends the request's context,
        // so a stream or a long wait does not go on for nobody.
        if (c->body_done && c->buffer.size() == 0) {
          c->socket.async_wait(tcp::socket::wait_read, [c, cancel](error_code ec) {
            if (c->handler_done) return;
            if (!ec) {
              char peek;
              ssize_t n = ::recv(c->socket.native_handle(), &peek, 1, MSG_PEEK | MSG_DONTWAIT);
              if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) return;  // more requests, not a close
            }
            cancel();
          });
        }
        while (!c->handler_done) co_await c->done_timer.async_wait(kTuple);
        if (!ex->writer->KeepAlive()) break;
      }
      {
        std::lock_guard lock(c->op_mu);
        c->cancel_request = nullptr;
      }

      // Skip a small unread body to keep the connection; close on a big one.
      if (!c->body_done) {
        std::vector<char> scratch(16384);
        std::size_t skipped = 0;
        bool ok = true;
        while (!c->parser->is_done()) {
          auto& body = c->parser->get().body();
          body.data = scratch.data();
          body.size = scratch.size();
          if (!c->Arm(FromTicks(c->read_deadline.load()))) {
            ok = false;
            break;
          }
          auto [rec0, rn] = co_await http::async_read_some(c->socket, c->buffer, *c->parser, kTuple);
          (void)rn;
          error_code rec = c->Disarm(rec0);
          skipped += scratch.size() - body.size;
          if ((rec && rec != http::error::need_buffer) || skipped > kMaxDrain) {
            ok = false;
            break;
          }
        }
        if (!ok) break;
      }
      if (shutting_down) break;
    }
  } catch (const std::exception& e) {
    logger.Error("http connection failed", {{"err", e.what()}});
  } catch (...) {
  }
  error_code ignored;
  c->socket.shutdown(tcp::socket::shutdown_send, ignored);
  c->socket.close(ignored);
  Remove(c);
}

Server::Server(ServerOptions options, Handler handler, logging::Logger logger)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler), std::move(logger))) {}

Server::~Server() = default;

Error Server::Listen(std::string_view addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Errorf("listen tcp {}: missing port in address", addr);
  std::string host(addr.substr(0, colon));
  std::string port(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // The resolver would wrap an out-of-range port silently; check it first.
  unsigned p = 0;
  bool port_ok = !port.empty() && port.size() <= 5;
  for (char ch : port) {
    port_ok = port_ok && ch >= '0' && ch <= '9';
    if (port_ok) p = p * 10 + unsigned(ch - '0');
  }
  if (!port_ok || p > 65535) return Errorf("listen tcp {}: invalid port", addr);
  error_code ec;
  tcp::resolver resolver(*impl_->iocs[0]);
  std::vector<tcp::endpoint> endpoints;
  if (host.empty()) {
    endpoints.emplace_back(tcp::v6(), static_cast<unsigned short>(p));
    endpoints.emplace_back(tcp::v4(), static_cast<unsigned short>(p));
  } else {
    auto results = resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec) return Errorf("listen tcp {}: {}", addr, ec.message());
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  error_code last;
  for (const auto& ep : endpoints) {
    Acceptor acc(impl_->iocs[0]->get_executor());
    acc.open(ep.protocol(), last);
    if (last) continue;
    if (ep.protocol() == tcp::v6() && host.empty()) acc.set_option(asio::ip::v6_only(false), last);
    acc.set_option(asio::socket_base::reuse_address(true), last);
    acc.bind(ep, last);
    if (last) continue;
    acc.listen(asio::socket_base::max_listen_connections, last);
    if (last) continue;
    impl_->addr = FormatEndpoint(acc.local_endpoint());
    impl_->acceptor.emplace(std::move(acc));
    return Error();
  }
  return Errorf("listen tcp {}: {}", addr, last ? last.message() : "no address");
}

std::string Server::Addr() const { return impl_->addr; }

Error Server::Serve() {
  if (!impl_->acceptor) return Error::New("http: server is not listening");
  asio::co_spawn(*impl_->iocs[0], impl_->Accept(), asio::detached);
  asio::co_spawn(*impl_->iocs[0], impl_->Sweep(), asio::detached);
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < impl_->iocs.size(); ++i) threads.emplace_back([this, i] { impl_->iocs[i]->run(); });
  impl_->iocs[0]->run();
  for (auto& t : threads) t.join();
  {
    std::lock_guard lock(impl_->mu);
    impl_->io_stopped = true;
  }
  impl_->cv.notify_all();
  return impl_->accept_error;
}

Error Server::Shutdown(Clock::time_point deadline) {
  Impl& s = *impl_;
  std::vector<std::shared_ptr<Conn>> idle;
  {
    std::lock_guard lock(s.mu);
    s.shutting_down = true;
    for (const auto& c : s.conns) {
      if (c->idle) idle.push_back(c);
    }
  }
  asio::post(*s.iocs[0], [&s] {
    if (s.acceptor) {
      error_code ignored;
      s.acceptor->close(ignored);
    }
  });
  for (auto& c : idle) {
    asio::post(c->socket.get_executor(), [c] {
      error_code ignored;
      c->socket.close(ignored);
    });
  }
  std::unique_lock lock(s.mu);
  bool drained = s.cv.wait_until(lock, deadline, [&s] { return s.conns.empty(); });
  lock.unlock();
  for (auto& ioc : s.iocs) ioc->stop();
  if (drained) return Error();
  // Requests still running: stop the I/O threads, then release their
  // handlers, which can no longer reach their clients.
  lock.lock();
  bool stopped = s.cv.wait_for(lock, std::chrono::seconds(5), [&s] { return s.io_stopped; });
  auto remaining = std::vector<std::shared_ptr<Conn>>(s.conns.begin(), s.conns.end());
  lock.unlock();
  for (auto& c : remaining) {
    c->Kill();
    if (stopped) {  // no I/O thread touches the socket any more
      error_code ignored;
      c->socket.close(ignored);
    }
  }
  return ErrDeadlineExceeded;
}

}  // namespace selvarinth::httpcore
