#include "internal/httpserver/middleware_auth.h"

#include <openssl/crypto.h>

#include <memory>

#include "internal/httpserver/cookies.h"
#include "internal/httpserver/respond.h"
#include "internal/tenant/tenant.h"

namespace selvarinth::httpserver {

namespace {

constexpr std::string_view kBearer = "Bearer ";

// Its address is the context key of the Claims; no other package can name it.
const char claimsCtxKey = 0;

bool HasBearer(const httpcore::Request& r) { return r.header.Get("Authorization").starts_with(kBearer); }

}  // namespace

std::string extractToken(const httpcore::Request& r) {
  std::string_view authz = r.header.Get("Authorization");
  if (authz.starts_with(kBearer)) return std::string(authz.substr(kBearer.size()));
  // "Bearer " with nothing after it arrives as "Bearer": header values lose
  // their trailing blanks on the wire. It is still an (empty) bearer token,
  // and the cookie is not consulted.
  if (authz == kBearer.substr(0, kBearer.size() - 1)) return {};
  return r.Cookie(kAccessCookie).value_or("");
}

httpcore::Middleware authMiddleware(const auth::JWTIssuer& issuer) {
  return [&issuer](httpcore::Handler next) -> httpcore::Handler {
    return [&issuer, next = std::move(next)](httpcore::ResponseWriter& w, httpcore::Request& r) {
      std::string token = extractToken(r);
      if (token.empty()) return writeError(w, 401, "missing credentials");
      auto claims = issuer.Verify(token);
      if (!claims.ok()) return writeError(w, 401, "invalid token");
      db::Uuid tenant_id = claims->TenantID;
      r.ctx = tenant::WithTenant(WithValue(r.ctx, &claimsCtxKey, std::make_shared<const auth::Claims>(std::move(*claims))),
                                 tenant_id);
      next(w, r);
    };
  };
}

httpcore::Handler csrfMiddleware(httpcore::Handler next) {
  return [next = std::move(next)](httpcore::ResponseWriter& w, httpcore::Request& r) {
    if (r.method == "GET" || r.method == "HEAD" || r.method == "OPTIONS" || HasBearer(r)) return next(w, r);
    auto cookie = r.Cookie(kCSRFCookie);
    if (!cookie || cookie->empty()) return writeError(w, 403, "csrf cookie missing");
    std::string_view header = r.header.Get("X-CSRF-Token");
    if (header.empty() || header.size() != cookie->size() ||
        CRYPTO_memcmp(header.data(), cookie->data(), header.size()) != 0) {
      return writeError(w, 403, "csrf token mismatch");
    }
    next(w, r);
  };
}

std::optional<auth::Claims> claimsFromContext(const Context& ctx) {
  const auto* claims = ctx.Value<auth::Claims>(&claimsCtxKey);
  if (claims == nullptr) return std::nullopt;
  return *claims;
}

}  // namespace selvarinth::httpserver
