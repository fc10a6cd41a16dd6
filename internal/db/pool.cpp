/*
 * Keeps a bounded set of Conn objects and hands each one to a single caller, either for one
 * statement (Run) or for a transaction (Begin, which returns a Tx). Acquire reuses an idle
 * connection, opens a new one while total_ is below max_conns, or waits on cv_ until one is
 * released, the pool closes, or the context is cancelled. Release rolls back a transaction that is
 * still open, keeps only idle connections, and discards the others. total_ counts every open
 * connection, whether idle or held by a caller. Close waits until that count reaches zero, so it
 * returns only after every held connection has come back.
 */
#include "internal/db/pool.h"

#include "internal/db/conn.h"

namespace selvarinth::db {

const Error ErrTxClosed = Error::New("tx is closed");
const Error ErrTxCommitRollback = Error::New("commit unexpectedly resulted in rollback");
const Error ErrPoolClosed = Error::New("closed pool");

namespace {
// Bound on the rollback that cleans a returned connection; it runs without
// the caller's context, which may be the reason the transaction failed.
constexpr auto kCleanupTimeout = std::chrono::seconds(5);
}  // namespace

// ---- Tx ----

Tx::Tx(Pool* pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}

// The source's conn_ is moved out, so its destructor releases nothing.
Tx::Tx(Tx&& other) noexcept : pool_(other.pool_), conn_(std::move(other.conn_)) {}

Tx::~Tx() {
  // A Tx dropped without Commit or Rollback returns its connection this way.
  if (conn_) pool_->Release(std::move(conn_));  // Release rolls back
}

Result<Rows> Tx::Run(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
  if (!conn_) return ErrTxClosed;
  return conn_->Run(ctx, sql, args);
}

Error Tx::Commit(const Context& ctx) {
  if (!conn_) return ErrTxClosed;
  // The connection is taken before COMMIT runs, so the Tx is closed whatever the outcome, and
  // later calls return ErrTxClosed.
  std::unique_ptr<Conn> conn = std::move(conn_);
  auto r = conn->Run(ctx, "COMMIT", {});
  pool_->Release(std::move(conn));
  if (!r.ok()) return r.error();
  // PostgreSQL answers COMMIT in an aborted transaction with the tag ROLLBACK, not with an error.
  if (r->Tag().text == "ROLLBACK") return ErrTxCommitRollback;
  return Error();
}

Error Tx::Rollback(const Context& ctx) {
  if (!conn_) return ErrTxClosed;
  std::unique_ptr<Conn> conn = std::move(conn_);
  auto r = conn->Run(ctx, "ROLLBACK", {});
  pool_->Release(std::move(conn));
  return r.ok() ? Error() : r.error();
}

// ---- Pool ----

Pool::Pool(PoolConfig cfg) : cfg_(std::move(cfg)) {}

Pool::~Pool() { Close(); }

Result<std::unique_ptr<Pool>> Pool::New(std::string_view url) {
  auto cfg = ParsePoolConfig(url);
  if (!cfg.ok()) return cfg.error();
  return std::unique_ptr<Pool>(new Pool(std::move(*cfg)));
}

bool Pool::Expired(const Conn& c, Clock::time_point now) const {
  // Example: with a 60-minute lifetime and a 30-minute idle limit, a connection created 50 minutes
  // ago and last used 31 minutes ago is expired by the idle limit.
  return now - c.created_at >= cfg_.max_conn_lifetime || now - c.last_used >= cfg_.max_conn_idle_time;
}

void Pool::Discard(std::unique_ptr<Conn> conn) {
  conn.reset();  // closes the socket outside the lock
  {
    std::lock_guard lock(mu_);
    // Frees the slot so a waiter in Acquire can open a replacement, or Close can finish.
    --total_;
  }
  cv_.notify_all();
}

Result<std::unique_ptr<Conn>> Pool::Acquire(const Context& ctx) {
  if (auto e = ctx.Err()) return e;
  // Locals are destroyed in reverse order, so the cancel registration is removed after mu_ is
  // unlocked. This matters because the callback itself takes mu_.
  CancelCallback watch;  // declared before the lock: released after it
  bool watching = false;
  std::unique_lock lock(mu_);
  while (true) {
    if (closed_) return ErrPoolClosed;
    if (!idle_.empty()) {
      std::unique_ptr<Conn> c = std::move(idle_.back());
      idle_.pop_back();
      lock.unlock();
      // A connection is dropped if it is too old, is not idle, or has received something from the
      // server. These checks run without mu_ held.
      if (Expired(*c, Clock::now()) || c->state() != Conn::State::Idle || !c->Quiet()) {
        Discard(std::move(c));
        lock.lock();
        continue;
      }
      return c;
    }
    if (total_ < cfg_.max_conns) {
      // Reserving the slot before unlocking keeps concurrent callers from going over max_conns
      // while Open runs.
      ++total_;
      lock.unlock();
      auto c = Conn::Open(ctx, cfg_);
      if (!c.ok()) {
        {
          std::lock_guard relock(mu_);
          --total_;
        }
        cv_.notify_all();
        return c.error();
      }
      return std::move(*c);
    }
    if (!watching) {
      // OnCancel may run the callback at once, which takes mu_.
      lock.unlock();
      watch = ctx.OnCancel([this] {
        std::lock_guard g(mu_);
        cv_.notify_all();
      });
      watching = true;
      lock.lock();
      // mu_ was dropped while registering, so the pool state is checked again before waiting.
      continue;
    }
    if (auto deadline = ctx.Deadline()) {
      cv_.wait_until(lock, *deadline);
    } else {
      cv_.wait(lock);
    }
    // A wake-up without an error from ctx only restarts the loop, which checks again for an idle
    // connection, a free slot or closure.
    if (auto e = ctx.Err()) return e;
  }
}

void Pool::Release(std::unique_ptr<Conn> conn) {
  Conn::State st = conn->state();
  if (st == Conn::State::InTx || st == Conn::State::InFailedTx) {
    auto [ctx, cancel] = WithTimeout(Context(), kCleanupTimeout);
    (void)conn->RunScript(ctx, "ROLLBACK");
    cancel();
    st = conn->state();
  }
  if (st != Conn::State::Idle) {
    Discard(std::move(conn));
    return;
  }
  conn->last_used = Clock::now();
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      idle_.push_back(std::move(conn));
    }
  }
  // conn is still set only if the pool closed, so the connection is discarded rather than kept
  // idle.
  if (conn) {
    Discard(std::move(conn));
    return;
  }
  cv_.notify_one();
}

Result<Rows> Pool::Run(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
  auto conn = Acquire(ctx);
  if (!conn.ok()) return conn.error();
  auto r = (*conn)->Run(ctx, sql, args);
  Release(std::move(*conn));
  return r;
}

Result<Tx> Pool::Begin(const Context& ctx, TxOptions opts) {
  auto conn = Acquire(ctx);
  if (!conn.ok()) return conn.error();
  auto r = (*conn)->Run(ctx, opts.read_only ? "BEGIN READ ONLY" : "BEGIN", {});
  if (!r.ok()) {
    Release(std::move(*conn));
    return r.error();
  }
  return Tx(this, std::move(*conn));
}

Error Pool::Ping(const Context& ctx) {
  // A comment-only statement makes a round trip to the server without touching any table.
  auto r = Run(ctx, "-- ping", {});
  return r.ok() ? Error() : r.error();
}

void Pool::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    idle.swap(idle_);
    // Connections held by callers stay counted; Release discards them, because closed_ is set.
    total_ -= static_cast<int>(idle.size());
  }
  cv_.notify_all();  // waiters in Acquire see closed_
  // The idle connections are closed here, outside mu_.
  idle.clear();
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return total_ == 0; });
}

Pool::Stats Pool::Stat() const {
  std::lock_guard lock(mu_);
  return Stats{total_, static_cast<int>(idle_.size()), cfg_.max_conns};
}

Result<std::unique_ptr<Pool>> Connect(const Context& ctx, std::string_view url) {
  auto pool = Pool::New(url);
  if (!pool.ok()) return Wrap("db: new pool", pool.error());
  if (auto e = (*pool)->Ping(ctx)) {
    (*pool)->Close();
    return Wrap("db: ping", e);
  }
  return std::move(*pool);
}

}  // namespace selvarinth::db
