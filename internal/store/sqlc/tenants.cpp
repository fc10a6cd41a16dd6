/*
 * Tenant statements of the catalogue, each run through internal::One, which reads a single row
 * into a Tenant with ScanTenant. Both statements return the same six columns in the same order, so
 * one scanner serves both. When the lookup finds no tenant for the slug, the error from the scan
 * is returned as the result.
 */
#include "internal/store/sqlc/queries.h"
#include "internal/store/sqlc/run.h"

namespace selvarinth::sqlcgen {
namespace {

constexpr std::string_view kGetTenantBySlug =
    "-- name: GetTenantBySlug :one\n"
    "SELECT id, name, slug, status, created_at, updated_at FROM tenants WHERE slug = $1\n";

constexpr std::string_view kCreateTenant =
    "-- name: CreateTenant :one\n"
    "INSERT INTO tenants (name, slug) VALUES ($1, $2)\n"
    "RETURNING id, name, slug, status, created_at, updated_at\n";

// Scan fills the fields by position, so this order must match the column list of both the SELECT
// and the RETURNING clause.
template <typename S>
Error ScanTenant(S& s, Tenant* t) {
  return s.Scan(&t->ID, &t->Name, &t->Slug, &t->Status, &t->CreatedAt, &t->UpdatedAt);
}

}  // namespace

Result<Tenant> Queries::GetTenantBySlug(const Context& ctx, std::string_view slug) const {
  return internal::One<Tenant>(*db_, ctx, kGetTenantBySlug, {slug}, [](auto& s, Tenant* t) { return ScanTenant(s, t); });
}

Result<Tenant> Queries::CreateTenant(const Context& ctx, std::string_view name, std::string_view slug) const {
  return internal::One<Tenant>(*db_, ctx, kCreateTenant, {name, slug},
                               [](auto& s, Tenant* t) { return ScanTenant(s, t); });
}

}  // namespace selvarinth::sqlcgen
