// The audit trail writer: one row of audit_events per recorded action
// ("auth.login", "asset.pull", "job.create", "webhook.create",
// "webhook.delete"), written after the action itself has been committed.
//
//   audit::Logger audit = audit::New(&store);
//   audit.Log(r.ctx, "job.create", job_id, ip, tenant, actor, R"({"asset_id":"...","preset":"..."})");
//
// Best effort: Log runs in its own tenant transaction and never reports a
// failure; an entry that cannot be written is lost and the action it
// records stands.
// Thread-safety: a Logger is stateless and shared by all requests; the
// Store must outlive it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/db/uuid.h"

namespace selvarinth::store {
class Store;
}

namespace selvarinth::audit {

// NULL for the zero id ("none"), the id otherwise.
db::NullUuid pgUUID(const db::Uuid& id);

class Logger {
 public:
  explicit Logger(const store::Store* store) : store_(store) {}

  // Records `action` on `target` for the tenant (the zero id: NULL) by the
  // actor (the zero id: NULL) from `ip`. `metadata` is a JSON text; none is
  // stored as JSON null.
  void Log(const Context& ctx, std::string_view action, std::string_view target, std::string_view ip,
           const db::Uuid& tenant_id, const db::Uuid& actor_id,
           const std::optional<std::string>& metadata = std::nullopt) const;

 private:
  const store::Store* store_;
};

Logger New(const store::Store* store);

}  // namespace selvarinth::audit
