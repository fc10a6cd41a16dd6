#include "internal/tenant/tenant.h"

#include <memory>

namespace selvarinth::tenant {
namespace {

// Only this package can name the key, so only it can store or read the entry.
struct ctxKey {};
const ctxKey kTenantKey{};

}  // namespace

Context WithTenant(const Context& ctx, const db::Uuid& id) {
  return WithValue(ctx, &kTenantKey, std::make_shared<const db::Uuid>(id));
}

std::pair<db::Uuid, bool> FromContext(const Context& ctx) {
  const auto* id = ctx.Value<db::Uuid>(&kTenantKey);
  if (id == nullptr) return {db::Uuid(), false};
  return {*id, true};
}

Error SetRLS(const Context& ctx, db::Tx& tx, const db::Uuid& id) {
  auto r = tx.Exec(ctx, "SELECT set_config('app.current_tenant', $1, true)", {id.String()});
  return r.ok() ? Error() : r.error();
}

}  // namespace selvarinth::tenant
