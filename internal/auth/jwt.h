// Access tokens: compact JWTs signed with HMAC-SHA256 under the JWT secret,
// carrying the user, the tenant and the role.
//
//   auth::JWTIssuer jwt = auth::NewJWTIssuer(cfg.JWTSecret, cfg.AccessTokenTTL);
//   auto token = jwt.Issue(user, tenant, "owner");     // header.payload.sig
//   auto claims = jwt.Verify(*token);                   // Claims or error
//
// Issued tokens hold the payload members "tid", "role", "sub", "exp", "iat"
// in that order. Verify accepts HS256, HS384 and HS512 under the secret and
// refuses every other "alg"; a token is refused from the second its "exp"
// is reached (no leeway) and while its "nbf" lies ahead.
//
// Errors of Verify read "auth: verify token: <cause>" with one of the
// shared causes below, or "auth: bad subject: ..." / "auth: bad tenant: ..."
// for ids that are not UUIDs.
//
// Thread-safety: a JWTIssuer is immutable after construction; copies share
// the keyed HMAC state and may be used from any number of threads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/db/uuid.h"

namespace selvarinth::auth {

extern const Error ErrUnexpectedSigningMethod;  // "auth: unexpected signing method"
extern const Error ErrTokenMalformed;           // "token is malformed"
extern const Error ErrTokenSignatureInvalid;    // "token signature is invalid"
extern const Error ErrTokenExpired;             // "token has invalid claims: token is expired"
extern const Error ErrTokenNotValidYet;         // "token has invalid claims: token is not valid yet"

// The verified identity of a request.
struct Claims {
  db::Uuid UserID;    // "sub"
  db::Uuid TenantID;  // "tid"
  std::string Role;   // "role", as issued (not checked)
};

using WallClock = std::function<std::chrono::system_clock::time_point()>;

class JWTIssuer {
 public:
  // `now` is the clock for issue and expiry checks (tests pass their own).
  JWTIssuer(std::string_view secret, Duration ttl, WallClock now = std::chrono::system_clock::now);

  // "auth: sign token: %w" when signing fails.
  Result<std::string> Issue(const db::Uuid& user, const db::Uuid& tenant, std::string_view role) const;
  Result<Claims> Verify(std::string_view token) const;

  Duration ttl() const { return ttl_; }

  struct Keys;

 private:
  std::shared_ptr<const Keys> keys_;
  Duration ttl_;
  WallClock now_;
};

JWTIssuer NewJWTIssuer(std::string_view secret, Duration ttl);

}  // namespace selvarinth::auth
