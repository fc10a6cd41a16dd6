// The first owner account of a tenant, created by the installer and the
// local-run seed program before anyone can log in.
//
//   auto [created, err] = ops::SeedOwner(ctx, &store, "Demo", "demo", "owner@example.com", password);
//
// The statements run on the store's pool outside any tenant transaction,
// so the pool must connect with the administrative role (one that row-level
// security does not restrict); under selvarinth_app the users table looks
// empty and the insert is refused.
// Thread-safe as the Store is; meant to run once per installation.
#pragma once

#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace selvarinth::store {
class Store;
}

namespace selvarinth::ops {

// Finds or creates the tenant by slug (a new tenant gets `tenant_name`),
// then creates the owner (name "Owner", role "owner") unless a user with
// that e-mail exists in the tenant; an existing account, its password and
// role are left untouched. `created` tells whether an owner was made.
// Errors: "ops: owner seed requires a store", "ops: owner seed requires
// tenant slug, email, password", "ops: create tenant: %w",
// "ops: hash owner password: %w", "ops: create owner user: %w".
std::pair<bool, Error> SeedOwner(const Context& ctx, const store::Store* store, std::string_view tenant_name,
                                 std::string_view tenant_slug, std::string_view email, std::string_view password);

}  // namespace selvarinth::ops
