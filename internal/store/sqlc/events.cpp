/*
 * Stores and lists events rows. CreateEvent inserts a row and reads it back through RETURNING.
 * ListEvents pages through one tenant's rows, newest first. Both decode rows with ScanEvent, so
 * the RETURNING list and the SELECT list must name the same five columns in the same order.
 */
#include "internal/store/sqlc/queries.h"
#include "internal/store/sqlc/run.h"

namespace selvarinth::sqlcgen {
namespace {

constexpr std::string_view kCreateEvent =
    "-- name: CreateEvent :one\n"
    "INSERT INTO events (tenant_id, type, payload) VALUES ($1, $2, $3) RETURNING id, tenant_id, type, "
    "payload, created_at\n";

// Example: with three rows, LIMIT 2 OFFSET 2 yields only the oldest row, and OFFSET 3 yields an
// empty list.
constexpr std::string_view kListEvents =
    "-- name: ListEvents :many\n"
    "SELECT id, tenant_id, type, payload, "
    "created_at FROM events WHERE tenant_id = $1 ORDER BY created_at DESC LIMIT $2 OFFSET $3\n";

template <typename S>
Error ScanEvent(S& s, Event* e) {
  return s.Scan(&e->ID, &e->TenantID, &e->Type, &e->Payload, &e->CreatedAt);
}

}  // namespace

Result<Event> Queries::CreateEvent(const Context& ctx, const Uuid& tenant_id, std::string_view type,
                                   std::string_view payload) const {
  return internal::One<Event>(*db_, ctx, kCreateEvent, {tenant_id, type, payload},
                              [](auto& s, Event* e) { return ScanEvent(s, e); });
}

Result<std::vector<Event>> Queries::ListEvents(const Context& ctx, const Uuid& tenant_id, std::int32_t limit,
                                               std::int32_t offset) const {
  return internal::Many<Event>(*db_, ctx, kListEvents, {tenant_id, limit, offset},
                               [](auto& s, Event* e) { return ScanEvent(s, e); });
}

}  // namespace selvarinth::sqlcgen
