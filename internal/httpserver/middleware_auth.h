// Request authentication: the access-token middleware that every
// protected route passes, and the double-submit CSRF check of the
// state-changing ones (bearer-token clients are exempt: a browser never
// adds that header by itself).
//
// authMiddleware reads no database and no Redis: an access token stays
// valid until its "exp", so it may run on an I/O thread.
// Thread-safety: the middlewares are immutable and shared by all requests.
#pragma once

#include <optional>
#include <string>

#include "internal/auth/jwt.h"
#include "internal/httpcore/http.h"

namespace selvarinth::httpserver {

// The bearer token of "Authorization: Bearer <token>" (exactly that
// prefix, case-sensitive; the rest may be empty, and a bare "Bearer" is an
// empty token too), else the sv_access cookie, else empty.
std::string extractToken(const httpcore::Request& r);

// 401 "missing credentials" without a token, 401 "invalid token" when it
// does not verify; otherwise the Claims and the tenant go into the request
// context for the next handler. `issuer` must outlive the handler.
httpcore::Middleware authMiddleware(const auth::JWTIssuer& issuer);

// Lets GET, HEAD, OPTIONS and bearer-authenticated requests through; others
// need a non-empty sv_csrf cookie (403 "csrf cookie missing") equal to the
// "X-CSRF-Token" header (403 "csrf token mismatch").
httpcore::Handler csrfMiddleware(httpcore::Handler next);

// The Claims authMiddleware stored in `ctx`, if any.
std::optional<auth::Claims> claimsFromContext(const Context& ctx);

}  // namespace selvarinth::httpserver
