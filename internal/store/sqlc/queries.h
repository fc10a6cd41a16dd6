// Queries: the catalogue of the system's SQL statements, each wrapped in
// one typed operation. It is the only way the programs touch the tables.
//
// Kinds of operation:
//   one   Result<Record>: the single row, or the database's error, or
//         db::ErrNoRows when the statement yields no row;
//   many  Result<std::vector<Record>>: every row (an empty list when none
//         match), or an error and no list;
//   exec  Error: no count of affected rows, so an update or delete that
//         matches nothing succeeds.
// Parameters are bound to $1, $2, ... in the order of the signature, never
// spliced into the text. A zero Uuid binds as NULL. Errors of the database
// (constraint violations included: check SQLSTATE with db::SQLState) come
// back unchanged, without a prefix.
//
// Tenant scope: all statements except GetTenantBySlug, CreateTenant and
// ClaimDueDeliveries belong inside store::Store::WithTenantTx, where
// row-level security confines them to the transaction's tenant on top of
// their own tenant_id filters. The statements that address a row by id
// alone (SetAsset*, SetJob*, CompleteJob, ScheduleRetry, MarkDelivered)
// rely on that confinement.
//
// ClaimDueDeliveries is the one cross-tenant read: on a Queries built over
// the db::Pool it runs in its own read-only transaction under the
// NOLOGIN role selvarinth_sweep, whose policy lets it read the deliveries
// of every tenant (see migration 0008). Built over anything else (a
// tenant transaction), it stays confined like every other statement.
//
// Thread-safety: Queries holds no state of its own and may be copied. One
// built over the pool may be used by any number of threads; one built over
// a transaction belongs to the thread running that transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/dbtx.h"
#include "internal/db/pool.h"
#include "internal/store/sqlc/models.h"

namespace selvarinth::sqlcgen {

class Queries {
 public:
  // REQUIRES: `db` outlives this Queries and every copy of it.
  explicit Queries(db::DBTX& db) : db_(&db) {}
  explicit Queries(db::Pool& pool) : db_(&pool), pool_(&pool) {}

  // ---- assets (assets.sql) ----
  // status: one of "created", "uploading", "pulling", "probing", "ready", "failed".
  Result<Asset> CreateAsset(const Context& ctx, const Uuid& tenant_id, std::string_view name, std::string_view status,
                            std::string_view source_key) const;
  Result<Asset> GetAsset(const Context& ctx, const Uuid& id, const Uuid& tenant_id) const;
  // Newest first.
  Result<std::vector<Asset>> ListAssets(const Context& ctx, const Uuid& tenant_id, std::int32_t limit,
                                        std::int32_t offset) const;
  // Records the probe and sets status 'ready'. metadata: a JSON document.
  Error SetAssetProbe(const Context& ctx, const Uuid& id, std::optional<double> duration_secs,
                      std::optional<std::int64_t> size_bytes, std::optional<std::int32_t> width,
                      std::optional<std::int32_t> height, std::string_view video_codec, std::string_view audio_codec,
                      std::string_view metadata) const;
  Error SetAssetStatus(const Context& ctx, const Uuid& id, std::string_view status, std::string_view error) const;
  Error SetAssetSourceKey(const Context& ctx, const Uuid& id, std::string_view source_key) const;

  // ---- audit_events (audit.sql) ----
  // metadata: a JSON document.
  Error CreateAuditEvent(const Context& ctx, const NullUuid& tenant_id, const NullUuid& actor_id,
                         std::string_view action, std::string_view target, std::string_view metadata,
                         std::string_view ip) const;
  // Newest first.
  Result<std::vector<AuditEvent>> ListAuditEvents(const Context& ctx, const NullUuid& tenant_id, std::int32_t limit,
                                                  std::int32_t offset) const;

  // ---- webhook_deliveries (deliveries.sql) ----
  // A 'pending' row, due at once. payload: a JSON document.
  Error CreateDelivery(const Context& ctx, const Uuid& tenant_id, const Uuid& webhook_id, const Uuid& event_id,
                       std::string_view event_type, std::string_view payload) const;
  // At most `limit` rows in status 'pending' or 'failed' whose
  // next_retry_at has come, earliest due first. Reads only: the rows stay
  // due until ScheduleRetry or MarkDelivered changes them.
  Result<std::vector<WebhookDelivery>> ClaimDueDeliveries(const Context& ctx, std::int32_t limit) const;
  // Adds one to attempts. status: 'failed' or 'dead'.
  Error ScheduleRetry(const Context& ctx, const Uuid& id, std::string_view status, std::int32_t last_status,
                      std::string_view last_error, Time next_retry_at) const;
  // Sets status 'delivered' and adds one to attempts.
  Error MarkDelivered(const Context& ctx, const Uuid& id, std::int32_t last_status) const;

  // ---- events (events.sql) ----
  // payload: a JSON document.
  Result<Event> CreateEvent(const Context& ctx, const Uuid& tenant_id, std::string_view type,
                            std::string_view payload) const;
  // Newest first.
  Result<std::vector<Event>> ListEvents(const Context& ctx, const Uuid& tenant_id, std::int32_t limit,
                                        std::int32_t offset) const;

  // ---- jobs (jobs.sql) ----
  // status: one of "pending", "queued", "running", "completed", "failed", "canceled".
  Result<Job> CreateJob(const Context& ctx, const Uuid& tenant_id, const Uuid& asset_id, std::string_view type,
                        std::string_view status, std::string_view preset) const;
  Result<Job> GetJob(const Context& ctx, const Uuid& id, const Uuid& tenant_id) const;
  // Newest first.
  Result<std::vector<Job>> ListJobs(const Context& ctx, const Uuid& tenant_id, std::int32_t limit,
                                    std::int32_t offset) const;
  Error SetJobStatus(const Context& ctx, const Uuid& id, std::string_view status, std::string_view error) const;
  // Also sets status 'running' (whatever the status was).
  Error SetJobProgress(const Context& ctx, const Uuid& id, std::int32_t progress) const;
  // Sets status 'completed' and progress 100.
  Error CompleteJob(const Context& ctx, const Uuid& id, std::string_view output_key) const;

  // ---- asset_keys (keys.sql) ----
  // Inserts, or replaces key and IV of the asset's existing row (keeping
  // its tenant_id and created_at).
  Error UpsertAssetKey(const Context& ctx, const Uuid& asset_id, const Uuid& tenant_id, std::string_view key_hex,
                       std::string_view iv_hex) const;
  Result<GetAssetKeyRow> GetAssetKey(const Context& ctx, const Uuid& asset_id, const Uuid& tenant_id) const;

  // ---- tenants (tenants.sql); no row-level security on this table ----
  Result<Tenant> GetTenantBySlug(const Context& ctx, std::string_view slug) const;
  Result<Tenant> CreateTenant(const Context& ctx, std::string_view name, std::string_view slug) const;

  // ---- users (users.sql) ----
  Result<User> GetUserByEmail(const Context& ctx, const Uuid& tenant_id, std::string_view email) const;
  Result<User> GetUserByID(const Context& ctx, const Uuid& id, const Uuid& tenant_id) const;
  // role: one of "owner", "admin", "operator", "viewer".
  Result<User> CreateUser(const Context& ctx, const Uuid& tenant_id, std::string_view email,
                          std::string_view password_hash, std::string_view name, std::string_view role) const;

  // ---- webhooks (webhooks.sql) ----
  Result<Webhook> CreateWebhook(const Context& ctx, const Uuid& tenant_id, std::string_view url,
                                std::string_view secret, const std::vector<std::string>& events, bool active) const;
  Error DeleteWebhook(const Context& ctx, const Uuid& id, const Uuid& tenant_id) const;
  // In no defined order.
  Result<std::vector<Webhook>> ListActiveWebhooksForTenant(const Context& ctx, const Uuid& tenant_id) const;
  // Newest first.
  Result<std::vector<Webhook>> ListWebhooks(const Context& ctx, const Uuid& tenant_id) const;

 private:
  db::DBTX* db_;
  db::Pool* pool_ = nullptr;  // set when built over the pool
};

inline Queries New(db::DBTX& db) { return Queries(db); }
inline Queries New(db::Pool& pool) { return Queries(pool); }

}  // namespace selvarinth::sqlcgen
