/*
 * Implements the session routes on top of the Deps components. Login decodes a JSON body, finds
 * the tenant by slug, then finds the user by e-mail inside that tenant's transaction, and checks
 * the password on the derivation pool. On success it issues an access token, and a refresh token
 * when it can, sets the three auth cookies and writes an audit entry. Refresh and logout share
 * decodeOptionalJSON and refreshTokenOf, so their token comes from the body or else from the
 * sv_refresh cookie. Only login keeps state of its own: a LoginState held in a shared_ptr, so
 * every copy of the handler shares one pool and one timing hash.
 */
#include "internal/httpserver/auth_handlers.h"

#include <memory>

#include "internal/audit/logger.h"
#include "internal/auth/derivation_pool.h"
#include "internal/auth/jwt.h"
#include "internal/auth/password.h"
#include "internal/auth/refresh.h"
#include "internal/httpserver/clientip.h"
#include "internal/httpserver/cookies.h"
#include "internal/httpserver/middleware_auth.h"
#include "internal/httpserver/respond.h"
#include "internal/httpserver/server.h"
#include "internal/store/store.h"

namespace selvarinth::httpserver {

namespace {

// Verified against when a login names no existing account. 36 ASCII
// characters that no real password hash was made from.
constexpr std::string_view kTimingPassword = "selvarinth-timing-guard-0f3c9a71b2d4";
// Used only when the random source failed at start-up: the same
// parameters, so the dummy verification still costs a full derivation.
constexpr std::string_view kFallbackTimingHash =
    "$argon2id$v=19$m=65536,t=1,p=4$c2VsdmFyaW50aC10aW1pbmc$ZHVtbXkta2V5LW5ldmVyLW1hdGNoZXMtYW55LXBhc3N3b3JkAA";

// The body of refresh and logout: empty (or blank) counts as {}.
Result<json::Object> decodeOptionalJSON(Request& r) {
  auto body = readBody(r, kMaxJSONBody);
  if (!body.ok()) return body.error();
  // A body made only of spaces, tabs, CR and LF, including an empty one, parses as {}, so
  // refreshTokenOf then falls back to the cookie. Any other content must be a valid JSON object,
  // or the caller answers 400.
  if (body->find_first_not_of(" \t\r\n") == std::string::npos) return json::ParseObject("{}");
  return json::ParseObject(*body);
}

// The member `name` of a decoded body; nothing when it has the wrong type.
std::optional<std::string> textMember(const json::Object& o, std::string_view name) {
  // An error result means the member exists with a non-string type, and callers turn it into 400.
  // An ok result with no value becomes the empty string, so it is not treated as malformed.
  auto v = o.String(name);
  if (!v.ok()) return std::nullopt;
  return v->value_or("");
}

// The refresh token of the body, else of the sv_refresh cookie.
std::string refreshTokenOf(const json::Object& body, const Request& r, bool* bad_type) {
  // bad_type is only ever set to true, never cleared, so callers must start it at false. A
  // non-empty body token wins even over a cookie; an empty or missing one defers to sv_refresh,
  // and with no cookie the result is "".
  auto token = textMember(body, "refresh_token");
  if (!token) {
    *bad_type = true;
    return {};
  }
  if (token->empty()) return r.Cookie(kRefreshCookie).value_or("");
  return *token;
}

// deps is borrowed from the caller. timing_hash is filled once by loginHandler and stays empty
// only when the store or issuer is missing, a case in which login returns 503 before it would use
// the hash.
struct LoginState {
  const Deps* deps;
  auth::DerivationPool kdf;
  std::string timing_hash;
};

// Malformed bodies are answered with 400 before the 503 configuration check. Every credential
// failure below ends in the same 401.
void login(LoginState& s, ResponseWriter& w, Request& r) {
  const Deps& d = *s.deps;
  auto body = decodeJSON(r);
  if (!body.ok()) return writeError(w, 400, "invalid body");
  auto slug = textMember(*body, "tenant_slug");
  auto email = textMember(*body, "email");
  auto password = textMember(*body, "password");
  if (!slug || !email || !password) return writeError(w, 400, "invalid body");
  if (d.Store == nullptr || d.JWT == nullptr) return writeError(w, 503, "auth not configured");

  auto refuse = [&] { writeError(w, 401, "invalid credentials"); };
  // This runs one full verification against timing_hash and discards the result, so an unknown
  // tenant or user costs about as much as a real password check.
  auto refuseAfterDummyCheck = [&] {
    (void)s.kdf.Verify(r.ctx, *password, s.timing_hash);
    refuse();
  };

  auto tenant = d.Store->Queries().GetTenantBySlug(r.ctx, *slug);
  if (!tenant.ok()) return refuseAfterDummyCheck();
  sqlcgen::User user;
  // The user lookup runs in the transaction of the tenant just found. Any error, whether no such
  // user or a database failure, leads to the same dummy-check refusal.
  Error err = d.Store->WithTenantTx(r.ctx, tenant->ID, [&](sqlcgen::Queries& q) -> Error {
    auto u = q.GetUserByEmail(r.ctx, tenant->ID, *email);
    if (!u.ok()) return u.error();
    user = std::move(*u);
    return Error();
  });
  if (err) return refuseAfterDummyCheck();

  auto match = s.kdf.Verify(r.ctx, *password, user.PasswordHash);
  // A Verify error, such as a stored hash the pool cannot use, is refused like a mismatch and
  // without a second derivation.
  if (!match.ok() || !*match) return refuse();
  // Inactive accounts are checked only after the password check, so they too pay one derivation
  // before the 401.
  if (tenant->Status != "active" || user.Status != "active") return refuse();

  auto access = d.JWT->Issue(user.ID, tenant->ID, user.Role);
  if (!access.ok()) return writeError(w, 500, "token issue failed");
  std::string refresh;
  // A failure to issue the refresh token is ignored. The response then has no refresh_token
  // member, and the sv_refresh cookie is set with an empty value.
  if (d.Refresh != nullptr) {
    // Without a refresh token the login still succeeds; the client logs in
    // again when the access token ends.
    if (auto t = d.Refresh->Issue(r.ctx, user.ID, tenant->ID); t.ok()) refresh = std::move(*t);
  }
  auto csrf = newCSRFToken();
  // If CSRF token generation fails, the cookies are still set, with an empty CSRF value.
  setAuthCookies(w, d.Cookie.Secure, d.Cookie.Domain, *access, refresh, csrf.ok() ? *csrf : "", d.AccessTTL,
                 d.RefreshTTL);
  if (d.Audit != nullptr) {
    // The logged address is resolved against TrustedProxies. Nothing here checks the outcome of
    // the log call, so an audit failure does not change the answer.
    d.Audit->Log(r.ctx, "auth.login", "", clientIP(r, d.TrustedProxies), tenant->ID, user.ID);
  }

  json::Writer out;
  out.BeginObject().Member("access_token", *access);
  if (!refresh.empty()) out.Member("refresh_token", refresh);
  out.Member("token_type", "Bearer").EndObject();
  writeJSON(w, 200, out);
}

void refresh(const Deps& d, ResponseWriter& w, Request& r) {
  // Unlike login, the configuration check comes before the body is read.
  if (d.Refresh == nullptr || d.JWT == nullptr) return writeError(w, 503, "auth not configured");
  auto body = decodeOptionalJSON(r);
  if (!body.ok()) return writeError(w, 400, "invalid body");
  bool bad_type = false;
  std::string token = refreshTokenOf(*body, r, &bad_type);
  if (bad_type) return writeError(w, 400, "invalid body");

  // Validate only looks the token up. Rotation waits until the user has been accepted, so a
  // refused user's token stays valid.
  auto owner = d.Refresh->Validate(r.ctx, token);
  if (!owner.ok()) return writeError(w, 401, "invalid refresh token");
  std::string role;
  // Without a store, role stays empty and the new access token carries role "".
  if (d.Store != nullptr) {
    // The role is read afresh, so a changed role takes effect here.
    sqlcgen::User user;
    Error err = d.Store->WithTenantTx(r.ctx, owner->tenant, [&](sqlcgen::Queries& q) -> Error {
      auto u = q.GetUserByID(r.ctx, owner->user, owner->tenant);
      if (!u.ok()) return u.error();
      user = std::move(*u);
      return Error();
    });
    // A missing user and a non-active user get the same answer as an unknown token.
    if (err || user.Status != "active") return writeError(w, 401, "invalid refresh token");
    role = user.Role;
  }
  // Rotate replaces the token, so presenting the old one again fails at Validate with 401.
  auto next = d.Refresh->Rotate(r.ctx, token);
  if (!next.ok()) return writeError(w, 401, "invalid refresh token");
  auto access = d.JWT->Issue(owner->user, owner->tenant, role);
  if (!access.ok()) return writeError(w, 500, "token issue failed");
  auto csrf = newCSRFToken();
  setAuthCookies(w, d.Cookie.Secure, d.Cookie.Domain, *access, *next, csrf.ok() ? *csrf : "", d.AccessTTL,
                 d.RefreshTTL);

  json::Writer out;
  out.BeginObject()
      .Member("access_token", *access)
      .Member("refresh_token", *next)
      .Member("token_type", "Bearer")
      .EndObject();
  writeJSON(w, 200, out);
}

void logout(const Deps& d, ResponseWriter& w, Request& r) {
  // With no token at all, logout still clears the cookies and answers 204. A failed revoke answers
  // 500 and leaves the cookies in place.
  if (d.Refresh == nullptr) return writeError(w, 503, "auth not configured");
  auto body = decodeOptionalJSON(r);
  if (!body.ok()) return writeError(w, 400, "invalid body");
  bool bad_type = false;
  std::string token = refreshTokenOf(*body, r, &bad_type);
  if (bad_type) return writeError(w, 400, "invalid body");
  // An empty token names no record: nothing to ask Redis.
  if (!token.empty()) {
    if (auto err = d.Refresh->Revoke(r.ctx, token)) return writeError(w, 500, "logout failed");
  }
  clearAuthCookies(w, d.Cookie.Secure, d.Cookie.Domain);
  w.WriteHeader(204);
}

}  // namespace

httpcore::Handler loginHandler(const Deps& deps) {
  // HashPassword runs once, at construction. The shared_ptr lets the returned std::function be
  // copied while every copy uses one DerivationPool and one hash.
  auto state = std::make_shared<LoginState>();
  state->deps = &deps;
  if (deps.Store != nullptr && deps.JWT != nullptr) {  // otherwise every login answers 503
    auto hash = auth::HashPassword(kTimingPassword);
    state->timing_hash = hash.ok() ? std::move(*hash) : std::string(kFallbackTimingHash);
  }
  return [state](ResponseWriter& w, Request& r) { login(*state, w, r); };
}

httpcore::Handler refreshHandler(const Deps& deps) {
  // deps is captured by reference, so it must outlive the handler.
  return [&deps](ResponseWriter& w, Request& r) { refresh(deps, w, r); };
}

httpcore::Handler logoutHandler(const Deps& deps) {
  return [&deps](ResponseWriter& w, Request& r) { logout(deps, w, r); };
}

void meHandler(ResponseWriter& w, Request& r) {
  auto claims = claimsFromContext(r.ctx);
  // The claims are placed in the context by the auth middleware. std::map orders the keys, so the
  // members come out as role, tenant_id, user_id.
  if (!claims) return writeError(w, 401, "no claims");
  writeJSON(w, 200,
            std::map<std::string, std::string>{
                {"user_id", claims->UserID.String()}, {"tenant_id", claims->TenantID.String()}, {"role", claims->Role}});
}

}  // namespace selvarinth::httpserver
