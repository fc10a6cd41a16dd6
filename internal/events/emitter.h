// Events of a tenant with their webhook outbox: recording an event also
// queues one delivery per active webhook that subscribes to its type, in
// the same tenant transaction, so an event never exists without its
// deliveries or the other way round. After the commit a wake-up message
// tells the worker's delivery loop to look.
//
// Thread-safety: an Emitter holds no mutable state; share one per process.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/uuid.h"
#include "internal/redis/client.h"
#include "internal/store/store.h"

namespace selvarinth::events {

// The channel the worker's delivery loop listens on, and its message.
inline constexpr std::string_view kWakeUpChannel = "selvarinth:webhooks:deliver";

// Event types of the system.
inline constexpr std::string_view kAssetIngested = "asset.ingested";
inline constexpr std::string_view kJobRunning = "job.running";
inline constexpr std::string_view kJobCompleted = "job.completed";
inline constexpr std::string_view kJobFailed = "job.failed";

// A payload: member names to texts, serialised in ascending name order.
using Payload = std::map<std::string, std::string>;

// Whether a webhook listening to `subscribed_types` receives `type`: an
// empty list receives everything, otherwise only an exact entry matches.
bool subscribed(const std::vector<std::string>& subscribed_types, std::string_view type);

class Emitter {
 public:
  // REQUIRES: `store` (and `rdb` when given) outlive the Emitter. Without
  // a Redis client no wake-up is sent.
  Emitter(store::Store& store, redis::Client* rdb) : store_(&store), rdb_(rdb) {}

  // Records the event and its deliveries. Database errors come back as
  // WithTenantTx returns them, and nothing is left written; a failed
  // wake-up is ignored (the delivery loop also sweeps periodically).
  Error Emit(const Context& ctx, const db::Uuid& tenant_id, std::string_view type, const Payload& payload) const;

 private:
  store::Store* store_;
  redis::Client* rdb_;
};

inline Emitter New(store::Store& store, redis::Client* rdb) { return Emitter(store, rdb); }

}  // namespace selvarinth::events
