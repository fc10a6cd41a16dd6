/*
 * Tests the order in which tokens are extracted, the double-submit CSRF rules, and the context
 * values authMiddleware hands to the next handler. Each table test builds a TestRequest with the
 * listed headers, runs the code under test, and names the inputs in any failure message.
 */
#include "internal/httpserver/middleware_auth.h"

#include <gtest/gtest.h>

#include "internal/httpcore/recorder.h"
#include "internal/httpserver/clientip.h"
#include "internal/tenant/tenant.h"

namespace selvarinth::httpserver {
namespace {

using namespace std::chrono_literals;
using httpcore::Recorder;
using httpcore::TestRequest;

TEST(ExtractToken, BearerHeaderFirstThenCookie) {
  struct Case {
    const char* authorization;  // null: no header
    const char* cookie;         // null: no header
    const char* want;
  } cases[] = {
      {"Bearer abc", "sv_access=cookie", "abc"},
      {"Bearer ", "sv_access=cookie", ""},  // an empty bearer still wins over the cookie
      {"Bearer", "sv_access=cookie", ""},   // the same after the wire trimmed the blank
      {"Bearerx", "sv_access=cookie", "cookie"},
      {"Basic dXNlcjpwdw==", "sv_access=cookie", "cookie"},
      {"bearer abc", "sv_access=cookie", "cookie"},  // the scheme is case-sensitive here
      {"Bearer  two", nullptr, " two"},
      {nullptr, "a=1; sv_access=cookie; b=2", "cookie"},
      {nullptr, "sv_accessX=1", ""},
      {nullptr, nullptr, ""},
  };
  // Only the exact, case-sensitive "Bearer " prefix or a bare "Bearer" selects the header, so
  // "Bearerx" and "bearer abc" fall back to the cookie, while "Bearer  two" keeps its second blank
  // as part of the token.
  for (const auto& c : cases) {
    TestRequest t("GET", "/v1/me");
    if (c.authorization) t.req.header.Add("Authorization", c.authorization);
    if (c.cookie) t.req.header.Add("Cookie", c.cookie);
    EXPECT_EQ(extractToken(t.req), c.want) << (c.authorization ? c.authorization : "-") << " / "
                                           << (c.cookie ? c.cookie : "-");
  }
}

TEST(CSRFMiddleware, DoubleSubmitUnlessSafeOrBearer) {
  struct Case {
    const char* method;
    const char* authorization;
    const char* cookie;
    const char* header;
    // Zero means the handler ran and nothing was written, so the Recorder's status is also
    // expected to stay 0.
    int status;  // 0: passed to the handler
    const char* body;
  } cases[] = {
      {"GET", nullptr, nullptr, nullptr, 0, ""},
      {"HEAD", nullptr, nullptr, nullptr, 0, ""},
      {"OPTIONS", nullptr, nullptr, nullptr, 0, ""},
      {"POST", "Bearer x", nullptr, nullptr, 0, ""},
      {"POST", "bearer x", nullptr, nullptr, 403, "{\"error\":\"csrf cookie missing\"}\n"},
      {"POST", nullptr, nullptr, "abc", 403, "{\"error\":\"csrf cookie missing\"}\n"},
      {"POST", nullptr, "sv_csrf=", "", 403, "{\"error\":\"csrf cookie missing\"}\n"},
      {"POST", nullptr, "sv_csrf=abc", nullptr, 403, "{\"error\":\"csrf token mismatch\"}\n"},
      {"POST", nullptr, "sv_csrf=abc", "abd", 403, "{\"error\":\"csrf token mismatch\"}\n"},
      {"POST", nullptr, "sv_csrf=abc", "abcd", 403, "{\"error\":\"csrf token mismatch\"}\n"},
      {"POST", nullptr, "sv_csrf=abc", "abc", 0, ""},
      {"DELETE", nullptr, "x=1; sv_csrf=abc", "abc", 0, ""},
      {"PUT", "Basic x", "sv_csrf=abc", "ABC", 403, "{\"error\":\"csrf token mismatch\"}\n"},
  };
  for (const auto& c : cases) {
    bool called = false;
    // A fresh handler and a fresh flag for each case, so a call left over from an earlier case
    // cannot pass.
    auto h = csrfMiddleware([&](httpcore::ResponseWriter&, httpcore::Request&) { called = true; });
    TestRequest t(c.method, "/v1/jobs");
    if (c.authorization) t.req.header.Add("Authorization", c.authorization);
    if (c.cookie) t.req.header.Add("Cookie", c.cookie);
    if (c.header) t.req.header.Add("X-CSRF-Token", c.header);
    Recorder w;
    h(w, t.req);
    std::string name = std::string(c.method) + " " + (c.cookie ? c.cookie : "-") + " " + (c.header ? c.header : "-");
    // The handler runs exactly when no 403 was written. "bearer x" is rejected because the
    // lowercase scheme gives no exemption, and "ABC" fails against "abc" because the comparison is
    // byte for byte.
    EXPECT_EQ(called, c.status == 0) << name;
    EXPECT_EQ(w.status, c.status) << name;
    EXPECT_EQ(w.body, c.body) << name;
  }
}

TEST(AuthMiddleware, PutsClaimsAndTenantIntoTheContext) {
  // A real 15-minute token signed with the test secret, so Verify succeeds inside the middleware.
  auth::JWTIssuer jwt = auth::NewJWTIssuer("secret", 15min);
  auto user = *db::Uuid::Parse("0b7e5a38-5c1f-4d7e-9a51-2f7d8a3c6e10");
  auto tenant_id = *db::Uuid::Parse("c3a1f9d2-7e44-4b0a-8f3e-91d2b6a5c7f8");
  auto token = jwt.Issue(user, tenant_id, "operator");
  ASSERT_TRUE(token.ok());

  std::optional<auth::Claims> seen;
  std::pair<db::Uuid, bool> seen_tenant;
  db::Uuid seen_actor;
  // The inner handler only copies what it finds in the context; the assertions run after the call,
  // so a missing value shows up as empty.
  auto h = authMiddleware(jwt)([&](httpcore::ResponseWriter&, httpcore::Request& r) {
    seen = claimsFromContext(r.ctx);
    seen_tenant = tenant::FromContext(r.ctx);
    // Once the Claims are stored, actorID must yield the token's user.
    seen_actor = actorID(r);
  });
  TestRequest t("GET", "/v1/me");
  t.req.header.Add("Authorization", "Bearer " + *token);
  Recorder w;
  h(w, t.req);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->UserID, user);
  EXPECT_EQ(seen->TenantID, tenant_id);
  EXPECT_EQ(seen->Role, "operator");
  // FromContext returns the tenant together with a found flag; the flag must be set, not just the
  // id matching.
  EXPECT_TRUE(seen_tenant.second);
  EXPECT_EQ(seen_tenant.first, tenant_id);
  EXPECT_EQ(seen_actor, user);

  // Without the middleware nothing is there.
  TestRequest bare("GET", "/v1/me");
  EXPECT_FALSE(claimsFromContext(bare.req.ctx));
  EXPECT_TRUE(actorID(bare.req).IsZero());
  EXPECT_FALSE(tenant::FromContext(bare.req.ctx).second);
}

}  // namespace
}  // namespace selvarinth::httpserver
