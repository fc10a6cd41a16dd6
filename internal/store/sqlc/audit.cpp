/*
 * Writes and pages through audit_events rows. Each method binds its arguments, in list order, to
 * the $1, $2, ... placeholders of a fixed SQL text and hands it to the internal Exec or Many
 * runner. ListAuditEvents turns each row into an AuditEvent through ScanAuditEvent, whose Scan
 * targets must keep the SELECT list's column order.
 */
#include "internal/store/sqlc/queries.h"
#include "internal/store/sqlc/run.h"

namespace selvarinth::sqlcgen {
namespace {

constexpr std::string_view kCreateAuditEvent =
    "-- name: CreateAuditEvent :exec\n"
    "INSERT INTO audit_events (tenant_id, actor_id, action, target, metadata, ip)\n"
    "VALUES ($1,$2,$3,$4,$5,$6)\n";

// When tenant_id is null, the filter tenant_id = NULL is never true in SQL. The list is then empty
// even though rows without a tenant exist.
constexpr std::string_view kListAuditEvents =
    "-- name: ListAuditEvents :many\n"
    "SELECT id, tenant_id, actor_id, action, target, metadata, ip, "
    "created_at FROM audit_events WHERE tenant_id = $1 ORDER BY created_at DESC LIMIT $2 OFFSET $3\n";

template <typename S>
Error ScanAuditEvent(S& s, AuditEvent* a) {
  return s.Scan(&a->ID, &a->TenantID, &a->ActorID, &a->Action, &a->Target, &a->Metadata, &a->Ip, &a->CreatedAt);
}

}  // namespace

Error Queries::CreateAuditEvent(const Context& ctx, const NullUuid& tenant_id, const NullUuid& actor_id,
                                std::string_view action, std::string_view target, std::string_view metadata,
                                std::string_view ip) const {
  return internal::Exec(*db_, ctx, kCreateAuditEvent, {tenant_id, actor_id, action, target, metadata, ip});
}

Result<std::vector<AuditEvent>> Queries::ListAuditEvents(const Context& ctx, const NullUuid& tenant_id,
                                                         std::int32_t limit, std::int32_t offset) const {
  return internal::Many<AuditEvent>(*db_, ctx, kListAuditEvents, {tenant_id, limit, offset},
                                    [](auto& s, AuditEvent* a) { return ScanAuditEvent(s, a); });
}

}  // namespace selvarinth::sqlcgen
