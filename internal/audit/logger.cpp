#include "internal/audit/logger.h"

#include "internal/store/store.h"

namespace selvarinth::audit {

db::NullUuid pgUUID(const db::Uuid& id) { return db::NullableUuid(id); }

Logger New(const store::Store* store) { return Logger(store); }

void Logger::Log(const Context& ctx, std::string_view action, std::string_view target, std::string_view ip,
                 const db::Uuid& tenant_id, const db::Uuid& actor_id,
                 const std::optional<std::string>& metadata) const {
  if (store_ == nullptr) return;
  std::string_view meta = metadata ? std::string_view(*metadata) : std::string_view("null");
  // The error is dropped on purpose: the action being recorded has already
  // succeeded and its answer does not depend on the trail.
  (void)store_->WithTenantTx(ctx, tenant_id, [&](sqlcgen::Queries& q) {
    return q.CreateAuditEvent(ctx, pgUUID(tenant_id), pgUUID(actor_id), action, target, meta, ip);
  });
}

}  // namespace selvarinth::audit
