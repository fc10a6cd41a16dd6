#include "internal/store/store.h"

#include "internal/tenant/tenant.h"

namespace selvarinth::store {

Error Store::WithTenantTx(const Context& ctx, const db::Uuid& tenant_id, const TxFunc& fn) const {
  auto tx = pool_->Begin(ctx);
  if (!tx.ok()) return Wrap("store: begin tx", tx.error());
  // From here on every early return rolls back: an open Tx rolls back when
  // it goes out of scope, also when ctx is already cancelled.
  if (auto e = tenant::SetRLS(ctx, *tx, tenant_id)) return Wrap("store: set rls", e);
  sqlcgen::Queries q(static_cast<db::DBTX&>(*tx));
  if (auto e = fn(q)) return e;
  return tx->Commit(ctx);
}

}  // namespace selvarinth::store
