// Refresh tokens: "sr_" followed by 32 random bytes in URL-safe base64
// (46 characters). Only a SHA-256 of the token is kept: Redis holds
//   selvarinth:refresh:<64 hex digits>  ->  "<user id>:<tenant id>"
// with the refresh lifetime as expiry, so a copy of the Redis data yields
// no usable token.
//
// Thread-safety: a RefreshStore is immutable after construction and used
// from any number of threads; the Redis client must outlive it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/db/uuid.h"

namespace selvarinth::redis {
class Client;
}

namespace selvarinth::auth {

extern const Error ErrInvalidRefreshToken;  // "auth: invalid refresh token"

// n bytes from the secure random source in URL-safe base64 without
// padding; "auth: random token: %w" when the source fails.
Result<std::string> randToken(std::size_t n);

// The Redis key of a refresh token.
std::string refreshKey(std::string_view token);

struct RefreshOwner {
  db::Uuid user;
  db::Uuid tenant;
};

class RefreshStore {
 public:
  RefreshStore(redis::Client& rdb, Duration ttl) : rdb_(&rdb), ttl_(ttl) {}

  // A new token for the user and tenant. A lifetime of zero or less makes
  // tokens that are never stored, so they never validate (Redis would keep
  // a key without expiry forever). Redis failure: "auth: store refresh: %w".
  Result<std::string> Issue(const Context& ctx, const db::Uuid& user, const db::Uuid& tenant) const;
  // The owner of a live token; ErrInvalidRefreshToken for an unknown,
  // expired or malformed token and for any Redis failure.
  Result<RefreshOwner> Validate(const Context& ctx, std::string_view token) const;
  // Validate, Issue a successor for the same owner, then Revoke the old
  // token. Not atomic: two concurrent rotations of one token may both pass.
  Result<std::string> Rotate(const Context& ctx, std::string_view token) const;
  // Deletes the token; an unknown one is no error. Redis failure:
  // "auth: revoke refresh: %w".
  Error Revoke(const Context& ctx, std::string_view token) const;

  Duration ttl() const { return ttl_; }

 private:
  redis::Client* rdb_;
  Duration ttl_;
};

RefreshStore NewRefreshStore(redis::Client& rdb, Duration ttl);

}  // namespace selvarinth::auth
