/*
 * Runs the shared client's connections. A Pool holds reusable connections, capped at size. Beside
 * it sits a list of idle dedicated connections for blocking commands. Subscriptions each dial
 * their own connection. Do and DoBlocking both follow the same path: Acquire a connection, send
 * one encoded command, Release it, then turn a top-level error reply into an ErrServer error.
 * Acquire waits on the pool's condition variable while every slot is taken; a Release, a Close or
 * a cancel of its Context wakes it. Close marks the pool closed, so later calls fail, and
 * connections still in use are dropped when released.
 */
#include "internal/redis/client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/redis/conn.h"
#include "internal/redis/resp.h"

namespace selvarinth::redis {

namespace {

// Idle dedicated connections kept for the next blocking call; a worker's
// claim loop needs one, more are closed when they come back.
constexpr std::size_t kMaxIdleBlocking = 4;

// Shared with the cancel callbacks of waiting callers, hence its own
// object held by shared_ptr.
struct Pool {
  std::mutex mu;
  std::condition_variable cv;                    // a slot or a connection came free, or a cancel
  std::vector<std::unique_ptr<Conn>> idle;       // guarded by mu
  std::vector<std::unique_ptr<Conn>> blocking;   // guarded by mu; idle dedicated connections
  // The slot is counted before dialling, so a dial in progress is included and concurrent callers
  // cannot pass size.
  int open = 0;                                  // guarded by mu; pool connections, idle or in use
  bool closed = false;                           // guarded by mu
};

}  // namespace

struct Client::Impl {
  Options options;
  int size = 1;
  SSL_CTX* tls = nullptr;
  std::shared_ptr<Pool> pool = std::make_shared<Pool>();

  ~Impl() {
    if (tls != nullptr) SSL_CTX_free(tls);
  }

  Result<std::unique_ptr<Conn>> Dial(const Context& ctx) const {
    // Each dial gets its own deadline of dial_timeout from now, on top of whatever the Context
    // allows.
    return Conn::Dial(ctx, options, tls, Clock::now() + options.dial_timeout);
  }

  Result<std::unique_ptr<Conn>> Acquire(const Context& ctx, bool blocking);
  void Release(std::unique_ptr<Conn> conn, bool blocking);
};

Result<std::unique_ptr<Conn>> Client::Impl::Acquire(const Context& ctx, bool blocking) {
  std::vector<std::unique_ptr<Conn>> stale;  // closed outside the lock
  CancelCallback watch;                       // declared before the lock: released after it
  std::unique_lock lock(pool->mu);
  bool watching = false;
  for (;;) {
    if (pool->closed) return ErrClosed;
    if (Error e = ctx.Err()) return e;
    auto& list = blocking ? pool->blocking : pool->idle;
    while (!list.empty()) {
      std::unique_ptr<Conn> c = std::move(list.back());
      list.pop_back();
      // Connections are taken newest first; one no longer reusable is dropped, and for the pool
      // its slot is freed so a new one may be dialled.
      if (c->Reusable()) return c;
      if (!blocking) --pool->open;
      stale.push_back(std::move(c));
    }
    // Dedicated connections have no cap; pool connections are dialled only while fewer than size
    // are open.
    if (blocking || pool->open < size) {
      if (!blocking) ++pool->open;
      lock.unlock();
      // Stale connections are closed here, outside the lock and before the possibly slow dial.
      stale.clear();
      auto c = Dial(ctx);
      // A failed dial gives its slot back and wakes one waiter, which may then dial for itself.
      if (!c.ok() && !blocking) {
        lock.lock();
        --pool->open;
        pool->cv.notify_one();
      }
      return c;
    }
    if (!watching) {
      // Registered unlocked: OnCancel runs the callback at once when the
      // Context is cancelled already, and the callback takes the lock.
      lock.unlock();
      watch = ctx.OnCancel([p = pool] {
        std::lock_guard l(p->mu);
        p->cv.notify_all();
      });
      watching = true;
      lock.lock();
      continue;
    }
    // A wait that reaches the deadline loops back to ctx.Err, which returns the deadline error;
    // spurious wake-ups also just loop.
    if (auto d = ctx.Deadline()) {
      pool->cv.wait_until(lock, *d);
    } else {
      pool->cv.wait(lock);
    }
  }
}

void Client::Impl::Release(std::unique_ptr<Conn> conn, bool blocking) {
  std::unique_lock lock(pool->mu);
  if (blocking) {
    // At most kMaxIdleBlocking idle dedicated connections are kept; extra or broken ones, and any
    // after Close, are destroyed by the reset below.
    if (!pool->closed && !conn->broken() && pool->blocking.size() < kMaxIdleBlocking) {
      pool->blocking.push_back(std::move(conn));
    }
  } else {
    if (!pool->closed && !conn->broken()) {
      pool->idle.push_back(std::move(conn));
    } else {
      // A connection not kept frees its slot; the notify lets one waiter take an idle connection
      // or dial.
      --pool->open;
    }
    pool->cv.notify_one();
  }
  lock.unlock();
  // The dropped connection is destroyed after unlocking, so closing it never holds the pool lock.
  conn.reset();
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() { Close(); }

const Options& Client::options() const { return impl_->options; }

void Client::Close() {
  std::vector<std::unique_ptr<Conn>> idle, blocking;
  {
    std::lock_guard lock(impl_->pool->mu);
    if (impl_->pool->closed) return;
    impl_->pool->closed = true;
    // Only idle pool connections leave the count here; ones in use are counted down when Release
    // drops them.
    impl_->pool->open -= static_cast<int>(impl_->pool->idle.size());
    idle.swap(impl_->pool->idle);
    // The swapped vectors close their connections when the function returns, outside the lock.
    blocking.swap(impl_->pool->blocking);
  }
  // Wakes every waiter in Acquire so each sees closed and returns ErrClosed.
  impl_->pool->cv.notify_all();
}

namespace {

Result<Reply> FromServer(Result<Reply> r) {
  if (r.ok() && r->kind == Reply::Kind::Error) return Error::Wrapped(std::move(r->str), ErrServer);
  return r;
}

}  // namespace

Result<Reply> Client::Do(const Context& ctx, const std::vector<std::string>& args) {
  if (Error e = ctx.Err()) return e;
  auto c = impl_->Acquire(ctx, false);
  if (!c.ok()) return c.error();
  std::string req;
  AppendCommand(req, args);
  // read_timeout bounds the whole round trip of an ordinary command.
  auto r = (*c)->Roundtrip(ctx, req, Clock::now() + impl_->options.read_timeout);
  // Released even on failure; Release keeps it only if it is not broken.
  impl_->Release(std::move(*c), false);
  return FromServer(std::move(r));
}

Result<Reply> Client::DoBlocking(const Context& ctx, const std::vector<std::string>& args, Duration block) {
  if (Error e = ctx.Err()) return e;
  auto c = impl_->Acquire(ctx, true);
  if (!c.ok()) return c.error();
  std::string req;
  AppendCommand(req, args);
  std::optional<Clock::time_point> deadline;
  // E.g. block 100 ms with read_timeout 300 ms gives a 400 ms deadline; block zero sets none, so
  // only the Context ends the wait.
  if (block > Duration::zero()) {
    deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(block + impl_->options.read_timeout);
  }
  auto r = (*c)->Roundtrip(ctx, req, deadline);
  impl_->Release(std::move(*c), true);
  return FromServer(std::move(r));
}

Result<std::unique_ptr<Subscription>> Client::Subscribe(const Context& ctx, const std::vector<std::string>& channels) {
  if (channels.empty()) return Error::New("redis: subscribe: no channel given");
  {
    std::lock_guard lock(impl_->pool->mu);
    if (impl_->pool->closed) return ErrClosed;
  }
  auto c = impl_->Dial(ctx);
  if (!c.ok()) return c.error();
  std::unique_ptr<Conn> conn = std::move(*c);

  std::vector<std::string> args{"SUBSCRIBE"};
  args.insert(args.end(), channels.begin(), channels.end());
  std::string req;
  AppendCommand(req, args);
  if (Error e = conn->Write(ctx, req, std::nullopt)) return e;

  // One confirmation per channel named; a message for an early channel may
  // arrive before the later confirmations and is kept for Receive.
  std::deque<Message> early;
  for (std::size_t confirmed = 0; confirmed < channels.size();) {
    auto r = conn->Read(ctx, std::nullopt);
    if (!r.ok()) return r.error();
    if (r->kind == Reply::Kind::Error) return Error::Wrapped(r->str, ErrServer);
    const auto& e = r->elements;
    // A push reply is a three-element array whose first element names its kind; anything else is
    // unexpected here.
    std::optional<std::string_view> kind = r->IsArray() && e.size() == 3 ? e[0].Text() : std::nullopt;
    if (kind == "subscribe") {
      ++confirmed;
    } else if (kind == "message" && e[1].Text() && e[2].Text()) {
      early.push_back(Message{e[1].str, e[2].str});
    } else {
      return UnexpectedReply("SUBSCRIBE", *r);
    }
  }
  return std::unique_ptr<Subscription>(new Subscription(std::move(conn), std::move(early)));
}

Result<std::unique_ptr<Client>> NewClient(const Options& options) {
  auto impl = std::make_unique<Client::Impl>();
  impl->options = options;
  // A pool_size of zero or less means ten per hardware thread, e.g. 8 threads give 80;
  // hardware_concurrency may report 0, hence the max with 1.
  impl->size = options.pool_size > 0 ? options.pool_size
                                     : 10 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  if (options.tls) {
    ERR_clear_error();
    SSL_CTX* tls = SSL_CTX_new(TLS_client_method());
    if (tls == nullptr) return Errorf("tls: setup: {}", ERR_reason_error_string(ERR_get_error()));
    // Stored at once so that ~Impl frees the context when a later step returns an error.
    impl->tls = tls;
    SSL_CTX_set_min_proto_version(tls, TLS1_2_VERSION);
    SSL_CTX_set_mode(tls, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Without a CA file the system's default trust locations are used.
    int ok = options.tls_ca_file.empty() ? SSL_CTX_set_default_verify_paths(tls)
                                         : SSL_CTX_load_verify_locations(tls, options.tls_ca_file.c_str(), nullptr);
    if (ok != 1) {
      const char* why = ERR_reason_error_string(ERR_get_error());
      ERR_clear_error();
      return Errorf("tls: trusted CAs: {}", why != nullptr ? why : "cannot load");
    }
  }
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

Result<std::unique_ptr<Client>> Connect(const Context& ctx, const Options& options) {
  auto client = NewClient(options);
  if (!client.ok()) return client.error();
  // PING checks the connection together with AUTH and SELECT from the options; a failure closes
  // the client before the error is returned.
  if (Error e = (*client)->Ping(ctx)) {
    (*client)->Close();
    return Wrap("redis: ping", e);
  }
  return client;
}

Result<std::unique_ptr<Client>> Connect(const Context& ctx, std::string_view url) {
  auto options = ParseURL(url);
  if (!options.ok()) return Wrap("redis: parse url", options.error());
  return Connect(ctx, *options);
}

}  // namespace selvarinth::redis
