/*
 * Records an event for a tenant and queues it for that tenant's webhooks. Emit writes the payload
 * as a JSON object. Then, in one tenant transaction, it creates the event and one delivery for
 * each active webhook subscribed to the type. Only after that succeeds does it publish on
 * kWakeUpChannel, and only if a publisher is set.
 */
#include "internal/events/emitter.h"

#include "internal/json/writer.h"

namespace selvarinth::events {

bool subscribed(const std::vector<std::string>& subscribed_types, std::string_view type) {
  // A webhook with no listed types receives every event type.
  if (subscribed_types.empty()) return true;
  for (const auto& t : subscribed_types) {
    if (t == type) return true;
  }
  return false;
}

Error Emitter::Emit(const Context& ctx, const db::Uuid& tenant_id, std::string_view type,
                    const Payload& payload) const {
  json::Writer body;
  body.BeginObject();
  for (const auto& [name, value] : payload) body.Member(name, value);
  body.EndObject();
  const std::string& doc = body.str();

  Error err = store_->WithTenantTx(ctx, tenant_id, [&](sqlcgen::Queries& q) -> Error {
    auto event = q.CreateEvent(ctx, tenant_id, type, doc);
    if (!event.ok()) return event.error();
    auto hooks = q.ListActiveWebhooksForTenant(ctx, tenant_id);
    if (!hooks.ok()) return hooks.error();
    for (const auto& hook : *hooks) {
      if (!subscribed(hook.Events, type)) continue;
      if (auto e = q.CreateDelivery(ctx, tenant_id, hook.ID, event->ID, type, doc)) return e;
    }
    return Error();
  });
  if (err) return err;
  // The wake-up is best effort: its result is discarded, and Emit still succeeds.
  if (rdb_) (void)rdb_->Publish(ctx, std::string(kWakeUpChannel), "1");
  return Error();
}

}  // namespace selvarinth::events
