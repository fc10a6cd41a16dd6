// Conn: one libpq connection driven without blocking indefinitely, so that
// every wait honours a Context. Package-internal: the pool and
// transactions are built on it. Not thread-safe: one user at a time (the
// pool hands each connection to one caller).
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/pool_config.h"
#include "internal/db/rows.h"
#include "internal/db/value.h"

struct pg_conn;
struct pg_cancel;

namespace selvarinth::db {

class Waker;

class Conn {
 public:
  enum class State { Idle, InTx, InFailedTx, Busy, Broken };

  static Result<std::unique_ptr<Conn>> Open(const Context& ctx, const PoolConfig& cfg);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // One statement with bound arguments (extended protocol, binary results).
  Result<Rows> Run(const Context& ctx, std::string_view sql, std::span<const Arg> args);
  // A script of several statements (simple protocol); results are dropped
  // and the first error is returned.
  Error RunScript(const Context& ctx, std::string_view script);

  State state() const;
  // False when the server sent something to this idle connection, which
  // in practice means it is shutting the session down.
  bool Quiet() const;

  Clock::time_point created_at;
  Clock::time_point last_used;

 private:
  explicit Conn(pg_conn* pg);
  Error Send(std::string_view sql, std::span<const Arg> args);
  // Reads every result of the statement in flight; the first error wins.
  Result<Rows> Await(const Context& ctx);
  Error ConnectionError();

  pg_conn* pg_;
  pg_cancel* cancel_ = nullptr;
  std::shared_ptr<Waker> waker_;
  bool broken_ = false;
};

}  // namespace selvarinth::db
