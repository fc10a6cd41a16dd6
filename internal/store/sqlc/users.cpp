/*
 * User statements: two lookups and an insert, each run through internal::One and read by ScanUser
 * into a User. Both lookups filter on the tenant as well as on the email or the id, so a matching
 * row under another tenant is never returned by either. All three statements return the same nine
 * columns, password_hash included, so one positional scanner serves all of them.
 */
#include "internal/store/sqlc/queries.h"
#include "internal/store/sqlc/run.h"

namespace selvarinth::sqlcgen {
namespace {

constexpr std::string_view kGetUserByEmail =
    "-- name: GetUserByEmail :one\n"
    "SELECT id, tenant_id, email, password_hash, name, role, status, created_at, "
    "updated_at FROM users WHERE tenant_id = $1 AND email = $2\n";

// Parameters are id first and tenant second, the reverse of GetUserByEmail's tenant-then-email
// order; GetUserByID binds them in this same order.
constexpr std::string_view kGetUserByID =
    "-- name: GetUserByID :one\n"
    "SELECT id, tenant_id, email, password_hash, name, role, status, created_at, "
    "updated_at FROM users WHERE id = $1 AND tenant_id = $2\n";

// status, created_at and updated_at are not supplied, so their values come from the table, and
// RETURNING hands them back in the new User.
constexpr std::string_view kCreateUser =
    "-- name: CreateUser :one\n"
    "INSERT INTO users (tenant_id, email, password_hash, name, role)\n"
    "VALUES ($1, $2, $3, $4, $5)\n"
    "RETURNING id, tenant_id, email, password_hash, name, role, status, created_at, updated_at\n";

// Scan assigns by position, so this list must track the column lists of all three statements;
// adding a column to one of them without changing this shifts every later field.
template <typename S>
Error ScanUser(S& s, User* u) {
  return s.Scan(&u->ID, &u->TenantID, &u->Email, &u->PasswordHash, &u->Name, &u->Role, &u->Status, &u->CreatedAt,
                &u->UpdatedAt);
}

}  // namespace

Result<User> Queries::GetUserByEmail(const Context& ctx, const Uuid& tenant_id, std::string_view email) const {
  return internal::One<User>(*db_, ctx, kGetUserByEmail, {tenant_id, email},
                             [](auto& s, User* u) { return ScanUser(s, u); });
}

Result<User> Queries::GetUserByID(const Context& ctx, const Uuid& id, const Uuid& tenant_id) const {
  return internal::One<User>(*db_, ctx, kGetUserByID, {id, tenant_id}, [](auto& s, User* u) { return ScanUser(s, u); });
}

Result<User> Queries::CreateUser(const Context& ctx, const Uuid& tenant_id, std::string_view email,
                                 std::string_view password_hash, std::string_view name, std::string_view role) const {
  return internal::One<User>(*db_, ctx, kCreateUser, {tenant_id, email, password_hash, name, role},
                             [](auto& s, User* u) { return ScanUser(s, u); });
}

}  // namespace selvarinth::sqlcgen
