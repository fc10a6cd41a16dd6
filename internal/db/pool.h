// The PostgreSQL connection pool every server holds for its whole life,
// and the transactions taken from it.
//
//   auto pool = db::Connect(ctx, cfg.DatabaseURL);   // pool plus ping
//   if (!pool.ok()) ... "db: new pool: ..." / "db: ping: ..."
//   (*pool)->Exec(ctx, "...", {...});                // any free connection
//   auto tx = (*pool)->Begin(ctx);                   // one connection
//   tx->Exec(ctx, ...); tx->Commit(ctx);             // or let it roll back
//
// Size and lifetimes come from the URL (see pool_config.h): at most
// pool_max_conns connections (default: the number of cores, at least 4),
// each replaced after pool_max_conn_lifetime (1h) or when idle for
// pool_max_conn_idle_time (30m). Connections are opened on demand; a
// caller that finds all of them busy waits for one, as long as its context
// allows. A connection is only reused when it is idle outside a
// transaction; anything else (an abandoned transaction, a cancelled
// statement the server did not stop, a lost server) is rolled back or
// closed before the next caller sees it.
//
// Thread-safety: Pool is safe for any number of threads. A Tx belongs to
// one thread at a time and must not outlive its Pool.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/dbtx.h"
#include "internal/db/pool_config.h"

namespace selvarinth::db {

class Conn;
class Pool;

// Use of a transaction after Commit or Rollback ("tx is closed").
extern const Error ErrTxClosed;
// Commit of a transaction that had already failed: the server rolled it
// back ("commit unexpectedly resulted in rollback").
extern const Error ErrTxCommitRollback;
// Acquire from a closed pool ("closed pool").
extern const Error ErrPoolClosed;

struct TxOptions {
  bool read_only = false;
};

class Tx final : public DBTX {
 public:
  Tx(Tx&& other) noexcept;
  Tx& operator=(Tx&&) = delete;
  Tx(const Tx&) = delete;
  ~Tx() override;  // rolls back when neither committed nor rolled back

  // Ends the transaction; the connection goes back to the pool whatever
  // the outcome. A transaction that had failed reports
  // ErrTxCommitRollback.
  Error Commit(const Context& ctx);
  // ErrTxClosed after Commit or Rollback: rolling back twice is harmless.
  Error Rollback(const Context& ctx);

 protected:
  Result<Rows> Run(const Context& ctx, std::string_view sql, std::span<const Arg> args) override;

 private:
  friend class Pool;
  Tx(Pool* pool, std::unique_ptr<Conn> conn);
  Pool* pool_;
  std::unique_ptr<Conn> conn_;  // null once ended
};

class Pool final : public DBTX {
 public:
  struct Stats {
    int total = 0;     // open connections, busy or idle
    int idle = 0;
    int max_conns = 0;
  };

  // Parses the URL; opens nothing yet.
  static Result<std::unique_ptr<Pool>> New(std::string_view url);
  ~Pool() override;  // Close()

  Error Ping(const Context& ctx);
  Result<Tx> Begin(const Context& ctx, TxOptions opts = {});
  // Closes idle connections at once and the others as they come back;
  // returns when all are closed. Later calls fail with ErrPoolClosed.
  void Close();
  Stats Stat() const;

 protected:
  Result<Rows> Run(const Context& ctx, std::string_view sql, std::span<const Arg> args) override;

 private:
  friend class Tx;
  explicit Pool(PoolConfig cfg);
  Result<std::unique_ptr<Conn>> Acquire(const Context& ctx);
  void Release(std::unique_ptr<Conn> conn);
  bool Expired(const Conn& c, Clock::time_point now) const;
  void Discard(std::unique_ptr<Conn> conn);

  const PoolConfig cfg_;
  mutable std::mutex mu_;
  std::condition_variable cv_;                 // a connection came back or a slot freed
  std::vector<std::unique_ptr<Conn>> idle_;    // guarded by mu_; most recent last
  int total_ = 0;                              // guarded by mu_
  bool closed_ = false;                        // guarded by mu_
};

// Creates a pool from the URL and pings the server under ctx.
// Errors: "db: new pool: <cause>" (URL), "db: ping: <cause>".
Result<std::unique_ptr<Pool>> Connect(const Context& ctx, std::string_view url);

}  // namespace selvarinth::db
