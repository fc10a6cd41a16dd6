// How a database URL becomes a pool: the libpq connection parameters plus
// the pool's own settings, which ride in the same URL as "pool_*" query
// parameters (pool_max_conns, pool_max_conn_lifetime,
// pool_max_conn_idle_time, statement_cache_capacity) and are removed before
// libpq sees the URL. Any
// other parameter libpq does not know is dropped as well, so URLs written
// for other PostgreSQL clients keep working.
//
// Both libpq forms are accepted: "postgres://..." / "postgresql://..." URIs
// and "key=value ..." strings. Error texts never repeat the password.
// Thread-safe: plain functions and values.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/text.h"

namespace selvarinth::db {

struct PoolConfig {
  // libpq keyword/value pairs, in libpq's order; client_encoding is forced
  // to UTF8 because the decoders read text bytes as UTF-8.
  std::vector<std::pair<std::string, std::string>> params;
  int max_conns = 0;                 // > 0
  Duration max_conn_lifetime{};      // > 0
  Duration max_conn_idle_time{};     // > 0
  Duration connect_timeout{};        // zero: none (libpq's connect_timeout)
  // Statements each connection keeps prepared (statement_cache_capacity;
  // 0 sends every statement unnamed, as poolers in transaction mode need).
  int statement_cache_capacity = 512;
};

// The pool size when the URL gives none: the number of cores, at least 4.
int DefaultMaxConns();

Result<PoolConfig> ParsePoolConfig(std::string_view url);

}  // namespace selvarinth::db
