// The tenant a request acts for: carried in the request Context and
// declared on each tenant transaction, where the row-level security
// policies (tenant_id = current_setting('app.current_tenant')) confine
// every statement to that tenant's rows.
//
//   ctx = tenant::WithTenant(ctx, claims.tenant);          // auth middleware
//   auto [id, ok] = tenant::FromContext(ctx);              // handlers
//   if (!ok) ... 401 "no tenant"
//
// The context entry sits under a key private to this package, so no other
// value can overwrite or read it by accident.
// Thread-safe: contexts are immutable; SetRLS uses the caller's transaction.
#pragma once

#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/pool.h"
#include "internal/db/uuid.h"

namespace selvarinth::tenant {

// A context derived from ctx that carries the tenant id.
Context WithTenant(const Context& ctx, const db::Uuid& id);

// The tenant id and true; the zero id and false when ctx carries none.
std::pair<db::Uuid, bool> FromContext(const Context& ctx);

// Declares the tenant on the transaction for its remaining life:
// "SELECT set_config('app.current_tenant', $1, true)" with the id's
// 36-character text. The setting ends with the commit or rollback, so a
// pooled connection never carries it into its next transaction. The
// statement's error is returned unchanged.
Error SetRLS(const Context& ctx, db::Tx& tx, const db::Uuid& id);

}  // namespace selvarinth::tenant
