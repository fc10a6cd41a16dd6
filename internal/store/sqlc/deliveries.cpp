/*
 * Queues webhook deliveries and records each attempt. CreateDelivery inserts a row that is due at
 * once, and ClaimDueDeliveries reads the due rows. ScheduleRetry or MarkDelivered then stores the
 * outcome. Every method but ClaimDueDeliveries runs one statement on db_. ClaimDueDeliveries takes
 * the sweep path only when this Queries holds a pool: it opens a read-only transaction, switches
 * role and tenant setting, reads and commits. Over any other DBTX it reads directly under that
 * connection's own confinement.
 */
#include "internal/store/sqlc/queries.h"
#include "internal/store/sqlc/run.h"

namespace selvarinth::sqlcgen {
namespace {

constexpr std::string_view kCreateDelivery =
    "-- name: CreateDelivery :exec\n"
    "INSERT INTO webhook_deliveries (tenant_id, webhook_id, event_id, event_type, payload, "
    "next_retry_at)\n"
    "VALUES ($1,$2,$3,$4,$5, now())\n";

constexpr std::string_view kClaimDueDeliveries =
    "-- name: ClaimDueDeliveries :many\n"
    "SELECT id, tenant_id, webhook_id, event_id, event_type, payload, status, attempts, last_status, "
    "last_error, next_retry_at, created_at, updated_at FROM webhook_deliveries\n"
    "WHERE status IN ('pending','failed') AND next_retry_at <= now()\n"
    "ORDER BY next_retry_at ASC LIMIT $1\n";

constexpr std::string_view kScheduleRetry =
    "-- name: ScheduleRetry :exec\n"
    "UPDATE webhook_deliveries SET status=$2, attempts=attempts+1, last_status=$3, last_error=$4, "
    "next_retry_at=$5, updated_at=now() WHERE id=$1\n";

constexpr std::string_view kMarkDelivered =
    "-- name: MarkDelivered :exec\n"
    "UPDATE webhook_deliveries SET status='delivered', attempts=attempts+1, last_status=$2, "
    "updated_at=now() WHERE id=$1\n";

// The sweep's read runs under this role in its own read-only transaction
// (migration 0008). The tenant setting is pinned to the zero id, which no
// tenant has, because a connection that served a tenant transaction
// reports the setting as '' and the tenant policy's uuid cast of '' would
// fail the read.
constexpr std::string_view kTakeSweepRole = "SET LOCAL ROLE selvarinth_sweep";
constexpr std::string_view kNoTenant =
    "SELECT set_config('app.current_tenant', '00000000-0000-0000-0000-000000000000', true)";

template <typename S>
Error ScanDelivery(S& s, WebhookDelivery* d) {
  return s.Scan(&d->ID, &d->TenantID, &d->WebhookID, &d->EventID, &d->EventType, &d->Payload, &d->Status,
                &d->Attempts, &d->LastStatus, &d->LastError, &d->NextRetryAt, &d->CreatedAt, &d->UpdatedAt);
}

Result<std::vector<WebhookDelivery>> ClaimDue(db::DBTX& db, const Context& ctx, std::int32_t limit) {
  return internal::Many<WebhookDelivery>(db, ctx, kClaimDueDeliveries, {limit},
                                         [](auto& s, WebhookDelivery* d) { return ScanDelivery(s, d); });
}

}  // namespace

Error Queries::CreateDelivery(const Context& ctx, const Uuid& tenant_id, const Uuid& webhook_id, const Uuid& event_id,
                              std::string_view event_type, std::string_view payload) const {
  return internal::Exec(*db_, ctx, kCreateDelivery, {tenant_id, webhook_id, event_id, event_type, payload});
}

Result<std::vector<WebhookDelivery>> Queries::ClaimDueDeliveries(const Context& ctx, std::int32_t limit) const {
  if (pool_ == nullptr) return ClaimDue(*db_, ctx, limit);
  auto tx = pool_->Begin(ctx, db::TxOptions{.read_only = true});
  if (!tx.ok()) return tx.error();
  // Both steps are transaction-local: SET LOCAL, and set_config with true as its third argument.
  // That is why a transaction is opened at all, and both must run before the read. If any step
  // fails, its error is returned and Commit is never reached.
  for (std::string_view step : {kTakeSweepRole, kNoTenant}) {
    auto r = tx->Exec(ctx, step);
    if (!r.ok()) return r.error();
  }
  auto rows = ClaimDue(*tx, ctx, limit);
  if (!rows.ok()) return rows.error();
  // Commit ends the transaction, so the role and the tenant setting lapse with it. If the commit
  // fails, its error is returned and the rows already read are dropped.
  if (auto e = tx->Commit(ctx)) return e;
  return rows;
}

Error Queries::ScheduleRetry(const Context& ctx, const Uuid& id, std::string_view status, std::int32_t last_status,
                             std::string_view last_error, Time next_retry_at) const {
  return internal::Exec(*db_, ctx, kScheduleRetry, {id, status, last_status, last_error, next_retry_at});
}

Error Queries::MarkDelivered(const Context& ctx, const Uuid& id, std::int32_t last_status) const {
  return internal::Exec(*db_, ctx, kMarkDelivered, {id, last_status});
}

}  // namespace selvarinth::sqlcgen
