/*
 * Webhook statements: CreateWebhook goes through internal::One, the two lists through
 * internal::Many, and DeleteWebhook through internal::Exec, which keeps only an error. Every
 * row-returning statement yields the same seven columns, which ScanWebhook reads by position. The
 * events vector is bound as a single argument for $4. Each statement filters or inserts by
 * tenant_id, so a caller always names the tenant alongside any id.
 */
#include "internal/store/sqlc/queries.h"
#include "internal/store/sqlc/run.h"

namespace selvarinth::sqlcgen {
namespace {

constexpr std::string_view kCreateWebhook =
    "-- name: CreateWebhook :one\n"
    "INSERT INTO webhooks (tenant_id, url, secret, events, active) VALUES ($1,$2,$3,$4,$5) RETURNING id, "
    "tenant_id, url, secret, events, active, created_at\n";

// A delete that matches no row, whether from a wrong tenant or an id already deleted, still
// returns an empty Error, because Exec drops the result and passes on only a failure.
constexpr std::string_view kDeleteWebhook =
    "-- name: DeleteWebhook :exec\n"
    "DELETE FROM webhooks WHERE id = $1 AND tenant_id = $2\n";

// No ORDER BY here, unlike ListWebhooks, so rows arrive in whatever order the database produces
// them.
constexpr std::string_view kListActiveWebhooksForTenant =
    "-- name: ListActiveWebhooksForTenant :many\n"
    "SELECT id, tenant_id, url, secret, events, active, "
    "created_at FROM webhooks WHERE tenant_id = $1 AND active = true\n";

// Newest first by created_at; two webhooks created in the same instant have no defined order
// between them.
constexpr std::string_view kListWebhooks =
    "-- name: ListWebhooks :many\n"
    "SELECT id, tenant_id, url, secret, events, active, "
    "created_at FROM webhooks WHERE tenant_id = $1 ORDER BY created_at DESC\n";

template <typename S>
Error ScanWebhook(S& s, Webhook* w) {
  // Column order must match the SELECT and RETURNING lists above; a mismatch scans values into the
  // wrong fields or fails the scan.
  return s.Scan(&w->ID, &w->TenantID, &w->Url, &w->Secret, &w->Events, &w->Active, &w->CreatedAt);
}

}  // namespace

Result<Webhook> Queries::CreateWebhook(const Context& ctx, const Uuid& tenant_id, std::string_view url,
                                       std::string_view secret, const std::vector<std::string>& events,
                                       bool active) const {
  return internal::One<Webhook>(*db_, ctx, kCreateWebhook, {tenant_id, url, secret, events, active},
                                [](auto& s, Webhook* w) { return ScanWebhook(s, w); });
}

Error Queries::DeleteWebhook(const Context& ctx, const Uuid& id, const Uuid& tenant_id) const {
  return internal::Exec(*db_, ctx, kDeleteWebhook, {id, tenant_id});
}

Result<std::vector<Webhook>> Queries::ListActiveWebhooksForTenant(const Context& ctx, const Uuid& tenant_id) const {
  return internal::Many<Webhook>(*db_, ctx, kListActiveWebhooksForTenant, {tenant_id},
                                 [](auto& s, Webhook* w) { return ScanWebhook(s, w); });
}

Result<std::vector<Webhook>> Queries::ListWebhooks(const Context& ctx, const Uuid& tenant_id) const {
  return internal::Many<Webhook>(*db_, ctx, kListWebhooks, {tenant_id},
                                 [](auto& s, Webhook* w) { return ScanWebhook(s, w); });
}

}  // namespace selvarinth::sqlcgen
