// Store: the connection pool bundled with the query catalogue, and
// WithTenantTx, the only way the servers open a transaction.
//
//   store::Store st(*pool);                                   // once per process
//   Error e = st.WithTenantTx(ctx, tenant, [&](sqlcgen::Queries& q) -> Error {
//     auto asset = q.GetAsset(ctx, id, tenant);
//     if (!asset.ok()) return asset.error();                   // db::ErrNoRows, ...
//     row = std::move(*asset);
//     return Error();
//   });
//
// WithTenantTx begins a transaction (server defaults: read committed,
// read-write), declares the tenant with tenant::SetRLS, hands the function
// a Queries bound to that transaction, and commits when the function
// succeeds. Row-level security then confines every statement to the
// tenant. Errors:
//   "store: begin tx: <cause>"   no transaction could be begun (including a
//                                context that ended while waiting for a
//                                connection);
//   "store: set rls: <cause>"    the tenant could not be declared;
//   the function's own error     unchanged, after a rollback, so callers
//                                can still recognise it (db::ErrNoRows, ...);
//   the commit's error           unchanged (db::ErrTxCommitRollback when a
//                                statement failed but the function still
//                                returned success).
// Whatever happens, nothing of a failed call stays in the database. Calls do
// not nest: each is its own transaction on its own connection, and an
// operation needing several commits makes several calls.
//
// Outside a tenant transaction, Queries() runs directly on the pool:
// GetTenantBySlug (tenants has no row-level security) and the delivery
// sweep's ClaimDueDeliveries; every other statement belongs in
// WithTenantTx.
//
// Thread-safety: a Store is shared by all threads without locking. The
// Queries handed to the function belongs to the calling thread and must not
// be used after the function returns.
#pragma once

#include <functional>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/pool.h"
#include "internal/db/uuid.h"
#include "internal/store/sqlc/queries.h"

namespace selvarinth::store {

class Store {
 public:
  using TxFunc = std::function<Error(sqlcgen::Queries& q)>;

  // REQUIRES: `pool` outlives the Store (the entry point closes it last).
  explicit Store(db::Pool& pool) : pool_(&pool), queries_(pool) {}

  db::Pool& Pool() const { return *pool_; }
  // The catalogue bound to the pool.
  const sqlcgen::Queries& Queries() const { return queries_; }

  Error WithTenantTx(const Context& ctx, const db::Uuid& tenant_id, const TxFunc& fn) const;

 private:
  db::Pool* pool_;
  sqlcgen::Queries queries_;
};

inline Store New(db::Pool& pool) { return Store(pool); }

}  // namespace selvarinth::store
