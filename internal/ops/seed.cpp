/*
 * Creates a tenant's first owner account. SeedOwner checks its inputs, then looks the tenant up by
 * slug and creates it when the lookup fails. It then creates the owner through createOwnerUser
 * unless that e-mail already exists in the tenant.
 */
#include "internal/ops/seed.h"

#include "internal/auth/password.h"
#include "internal/store/store.h"

namespace selvarinth::ops {

namespace {

// Hashes the password before the insert. Each failure is wrapped with the step that failed.
Error createOwnerUser(const Context& ctx, const store::Store& store, const db::Uuid& tenant_id,
                      std::string_view email, std::string_view password) {
  auto hash = auth::HashPassword(password);
  if (!hash.ok()) return Wrap("ops: hash owner password", hash.error());
  auto user = store.Queries().CreateUser(ctx, tenant_id, email, *hash, "Owner", "owner");
  if (!user.ok()) return Wrap("ops: create owner user", user.error());
  return Error();
}

}  // namespace

std::pair<bool, Error> SeedOwner(const Context& ctx, const store::Store* store, std::string_view tenant_name,
                                 std::string_view tenant_slug, std::string_view email, std::string_view password) {
  if (store == nullptr) return {false, Error::New("ops: owner seed requires a store")};
  if (tenant_slug.empty() || email.empty() || password.empty()) {
    return {false, Error::New("ops: owner seed requires tenant slug, email, password")};
  }
  const auto& q = store->Queries();
  auto tenant = q.GetTenantBySlug(ctx, tenant_slug);
  // Any lookup error, not only a missing tenant, leads to a create attempt. A dead connection
  // therefore shows up as "ops: create tenant".
  if (!tenant.ok()) {
    auto created = q.CreateTenant(ctx, tenant_name, tenant_slug);
    if (!created.ok()) return {false, Wrap("ops: create tenant", created.error())};
    // A tenant just created has no users, so the e-mail lookup is skipped.
    return {true, createOwnerUser(ctx, *store, created->ID, email, password)};
  }
  // An existing account gives false with an empty error; the password and tenant_name are not used
  // on this path.
  if (q.GetUserByEmail(ctx, tenant->ID, email).ok()) return {false, Error()};
  return {true, createOwnerUser(ctx, *store, tenant->ID, email, password)};
}

}  // namespace selvarinth::ops
