// Conn: one libpq connection driven without blocking indefinitely, so that
// every wait honours a Context. Package-internal: the pool and
// transactions are built on it. Not thread-safe: one user at a time (the
// pool hands each connection to one caller).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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
  // A statement with arguments is prepared once per connection and then
  // executed by name (up to the configured cache capacity); a cached
  // statement the server no longer accepts (dropped, or its result shape
  // changed by a migration) is prepared afresh, and run again when that is
  // safe, that is outside a transaction.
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
  struct Params {
    std::vector<unsigned> types;
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
  };

  explicit Conn(pg_conn* pg);
  static Error Encode(std::span<const Arg> args, Params* out);
  Result<Rows> RunUnnamed(const Context& ctx, const std::string& sql, const Params& p);
  Result<Rows> RunPrepared(const Context& ctx, const std::string& sql, const Params& p);
  // Reads every result of the statement in flight; the first error wins.
  Result<Rows> Await(const Context& ctx);
  Error ConnectionError();

  pg_conn* pg_;
  pg_cancel* cancel_ = nullptr;
  std::shared_ptr<Waker> waker_;
  bool broken_ = false;
  std::size_t cache_capacity_ = 0;
  std::uint64_t next_statement_ = 0;
  // Prepared statement names by parameter types and text.
  std::unordered_map<std::string, std::string> prepared_;
};

}  // namespace selvarinth::db
