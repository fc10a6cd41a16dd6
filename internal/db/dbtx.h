// DBTX: what the query layer runs statements on. Both the connection pool
// (each statement on some free connection) and an open transaction (every
// statement on its one connection) provide it.
//
//   db.Exec(ctx, "UPDATE jobs SET progress = $2 WHERE id = $1", {id, 40});
//   auto rows = db.Query(ctx, "SELECT id, name FROM assets WHERE tenant_id = $1", {tenant});
//   while (rows->Next()) { rows->Scan(&id, &name); }
//   Error e = db.QueryRow(ctx, "SELECT name FROM tenants WHERE slug = $1", {slug}).Scan(&name);
//
// Arguments are bound to $1, $2, ... in order (see value.h); nothing is
// ever spliced into the text. Database errors come back unchanged, as
// "ERROR: <message> (SQLSTATE <code>)" (see SQLState in rows.h). Every call
// honours the context: a cancel or a passed deadline stops the statement on
// the server (a cancel request) and returns the context's error.
// Thread-safety: see Pool and Tx.
#pragma once

#include <initializer_list>
#include <span>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/rows.h"
#include "internal/db/value.h"

namespace selvarinth::db {

class DBTX {
 public:
  virtual ~DBTX() = default;

  Result<CommandTag> Exec(const Context& ctx, std::string_view sql, std::initializer_list<Arg> args = {}) {
    return Exec(ctx, sql, std::span<const Arg>(args.begin(), args.size()));
  }
  Result<CommandTag> Exec(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
    auto r = Run(ctx, sql, args);
    if (!r.ok()) return r.error();
    return r->Tag();
  }

  Result<Rows> Query(const Context& ctx, std::string_view sql, std::initializer_list<Arg> args = {}) {
    return Run(ctx, sql, std::span<const Arg>(args.begin(), args.size()));
  }
  Result<Rows> Query(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
    return Run(ctx, sql, args);
  }

  Row QueryRow(const Context& ctx, std::string_view sql, std::initializer_list<Arg> args = {}) {
    return QueryRow(ctx, sql, std::span<const Arg>(args.begin(), args.size()));
  }
  Row QueryRow(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
    auto r = Run(ctx, sql, args);
    if (!r.ok()) return Row(r.error());
    return Row(std::move(*r));
  }

 protected:
  // Runs one statement and returns its complete result.
  virtual Result<Rows> Run(const Context& ctx, std::string_view sql, std::span<const Arg> args) = 0;
};

}  // namespace selvarinth::db
