// The session routes through the real HTTP server, against real
// PostgreSQL (as selvarinth_app) and Redis.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/json.hpp>
#include <mutex>
#include <thread>

#include "internal/audit/logger.h"
#include "internal/auth/jwt.h"
#include "internal/auth/password.h"
#include "internal/auth/refresh.h"
#include "internal/db/pool.h"
#include "internal/httpcore/rawclient.h"
#include "internal/httpserver/apitest.h"
#include "internal/httpserver/server.h"
#include "internal/pgtest/pgtest.h"
#include "internal/redis/client.h"
#include "internal/store/store.h"
#include "internal/testutil/env.h"

namespace selvarinth::httpserver {
namespace {

using namespace std::chrono_literals;
using httpcore::rawclient::Do;
using httpcore::rawclient::Response;

// kSecret is the issuer's HMAC key and is also used by HandSigned, so hand-built tokens differ
// from real ones only in what their header declares. kPassword is hashed once for every seeded
// user.
constexpr char kSecret[] = "test-jwt-secret";
constexpr char kPassword[] = "s3cret pass";

using apitest::Body;
using apitest::IsURLBase64;
using apitest::Member;
using apitest::Running;

// name -> the whole Set-Cookie line, for each cookie set.
std::map<std::string, std::string> Cookies(const Response& r) {
  std::map<std::string, std::string> out;
  // Entries are keyed by the text before the first '='. If a cookie is set twice, the later line
  // wins.
  for (auto line : r.header.Values("Set-Cookie")) out[std::string(line.substr(0, line.find('=')))] = std::string(line);
  return out;
}

std::string CookieValue(const std::string& line) {
  auto eq = line.find('=');
  // Returns the text between the first '=' and the first ';'. For "sv_refresh=; Path=/" that is
  // "". With no ';' at all, the oversized length makes substr run to the end.
  return line.substr(eq + 1, line.find(';') - eq - 1);
}

std::string LoginBody(const std::string& slug, const std::string& email, const std::string& password) {
  boost::json::object o{{"tenant_slug", slug}, {"email", email}, {"password", password}};
  return boost::json::serialize(o);
}

// A token put together by hand and signed with OpenSSL's one-shot HMAC.
std::string HandSigned(const std::string& header, const std::string& payload, const EVP_MD* md) {
  auto b64 = [](std::string_view in) {
    // EVP_EncodeBlock writes padded standard base64 plus a NUL, hence a buffer of 4*ceil(n/3)+1
    // bytes. For 5 input bytes that is 9, with n=8. Trimming '=' and mapping + and / to - and _
    // yields the unpadded URL alphabet of compact tokens.
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    out.resize(n);
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return out;
  };
  std::string input = b64(header) + "." + b64(payload);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The HMAC covers "header.payload" and is keyed with kSecret minus its terminating NUL.
  HMAC(md, kSecret, sizeof kSecret - 1, reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
  return input + "." + b64(std::string_view(reinterpret_cast<char*>(mac), len));
}

// The JSON payload of a compact token.
boost::json::object Payload(const std::string& token) {
  auto dot1 = token.find('.');
  // Takes the middle segment, between the first and last dot.
  std::string part = token.substr(dot1 + 1, token.rfind('.') - dot1 - 1);
  for (char& c : part) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (part.size() % 4) part.push_back('=');
  std::string raw(part.size(), '\0');
  // Standard alphabet and padding are restored for EVP_DecodeBlock, which returns 3 bytes per 4
  // characters, counting padding as zero bytes. A 22-character segment is padded to 24 and decodes
  // to 18 bytes, and the up-to-2 trailing NULs are dropped before parsing.
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                          reinterpret_cast<const unsigned char*>(part.data()), static_cast<int>(part.size()));
  raw.resize(n);
  while (!raw.empty() && raw.back() == '\0') raw.pop_back();
  return boost::json::parse(raw).as_object();
}

// One migrated database with two tenants and their users, a Redis client,
// and the components built on them, shared by every test of the suite.
class AuthTest : public ::testing::Test {
 protected:
  // Built once in SetUpTestSuite and shared through the static w_. The admin pool seeds and reads
  // back rows directly, while the app pool backs the Store that the server under test uses.
  struct World {
    std::optional<pgtest::Database> db;
    std::unique_ptr<db::Pool> admin, app;
    std::unique_ptr<store::Store> store;
    std::unique_ptr<redis::Client> rdb;
    std::unique_ptr<auth::JWTIssuer> jwt;
    std::unique_ptr<auth::RefreshStore> refresh;
    std::unique_ptr<audit::Logger> audit;
    db::Uuid acme, frozen;
    std::map<std::string, db::Uuid> users;  // by e-mail
  };
  static World* w_;

  static void SetUpTestSuite() {
    w_ = new World;
    Context ctx;
    auto pg = pgtest::OpenMigrated();
    ASSERT_TRUE(pg.ok()) << pg.error().message();
    w_->db.emplace(std::move(pg->db));
    w_->admin = std::move(pg->admin);
    w_->app = std::move(pg->app);
    w_->store = std::make_unique<store::Store>(*w_->app);
    auto rdb = redis::Connect(ctx, testutil::RedisURL(4));
    ASSERT_TRUE(rdb.ok()) << rdb.error().message();
    w_->rdb = std::move(*rdb);
    // A 15min access TTL gives the exp-iat of 900 and a Max-Age of 900. 720h gives a refresh
    // Max-Age of 2592000.
    w_->jwt = std::make_unique<auth::JWTIssuer>(kSecret, 15min);
    w_->refresh = std::make_unique<auth::RefreshStore>(*w_->rdb, 720h);
    w_->audit = std::make_unique<audit::Logger>(w_->store.get());

    store::Store admin_store(*w_->admin);
    const auto& q = admin_store.Queries();
    auto acme = q.CreateTenant(ctx, "Acme", "acme");
    auto frozen = q.CreateTenant(ctx, "Frozen", "frozen");
    ASSERT_TRUE(acme.ok() && frozen.ok());
    w_->acme = acme->ID;
    w_->frozen = frozen->ID;
    // The frozen tenant is suspended directly in the database, so logins to it must be refused
    // although its owner is active.
    ASSERT_TRUE(w_->admin->Exec(ctx, "UPDATE tenants SET status = 'suspended' WHERE id = $1", {w_->frozen}).ok());
    auto hash = auth::HashPassword(kPassword);
    ASSERT_TRUE(hash.ok());
    // There is one seed per login outcome: active owner and viewer, a suspended user, an active
    // user whose stored hash the test calls malformed, and an active owner in the suspended
    // tenant.
    struct Seed {
      db::Uuid tenant;
      const char* email;
      const char* role;
      const char* status;
      std::string hash;
    } seeds[] = {
        {w_->acme, "owner@acme.test", "owner", "active", *hash},
        {w_->acme, "viewer@acme.test", "viewer", "active", *hash},
        {w_->acme, "gone@acme.test", "admin", "suspended", *hash},
        {w_->acme, "broken@acme.test", "admin", "active", "$argon2i$v=19$m=16,t=1,p=1$c2FsdHNhbHQ$a2V5a2V5"},
        {w_->frozen, "owner@frozen.test", "owner", "active", *hash},
    };
    for (const auto& s : seeds) {
      auto u = q.CreateUser(ctx, s.tenant, s.email, s.hash, "", s.role);
      ASSERT_TRUE(u.ok()) << u.error().message();
      // CreateUser takes no status, so the status is set afterwards through the admin pool.
      ASSERT_TRUE(w_->admin->Exec(ctx, "UPDATE users SET status = $2 WHERE id = $1", {u->ID, s.status}).ok());
      w_->users[s.email] = u->ID;
    }
  }

  static void TearDownTestSuite() {
    // Redis is closed before the World and its pools are destroyed.
    if (w_->rdb) w_->rdb->Close();
    delete w_;
    w_ = nullptr;
  }

  // Deps with every component present, Secure cookies without a Domain, and TTLs equal to those of
  // the issuer and refresh store, so cookie Max-Age matches token lifetime.
  static Deps FullDeps() {
    Deps d;
    d.Store = w_->store.get();
    d.JWT = w_->jwt.get();
    d.Refresh = w_->refresh.get();
    d.Audit = w_->audit.get();
    d.Cookie = cookieConfig{true, ""};
    d.AccessTTL = 15min;
    d.RefreshTTL = 720h;
    return d;
  }

  static Response Login(const std::string& addr, const std::string& slug, const std::string& email,
                        const std::string& password = kPassword, const std::string& headers = "") {
    auto r = Do(addr, "POST", "/v1/auth/login", "Content-Type: application/json\r\n" + headers,
                LoginBody(slug, email, password));
    // A transport failure is recorded as a test failure and yields a default Response, whose
    // status assertions then fail as well.
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : Response{};
  }

  struct AuditRow {
    std::string actor, action, target, metadata, ip;
  };
  // Reads the newest audit row of the tenant through the admin pool. A NULL actor_id is rendered
  // as "NULL".
  static AuditRow LatestAudit(const db::Uuid& tenant_id) {
    AuditRow row;
    std::optional<db::Uuid> actor;
    Error e = w_->admin
                  ->QueryRow(Context(),
                             "SELECT actor_id, action, target, metadata::text, ip FROM audit_events "
                             "WHERE tenant_id = $1 ORDER BY created_at DESC LIMIT 1",
                             {tenant_id})
                  .Scan(&actor, &row.action, &row.target, &row.metadata, &row.ip);
    EXPECT_TRUE(e.ok()) << e.message();
    row.actor = actor ? actor->String() : "NULL";
    return row;
  }
};

AuthTest::World* AuthTest::w_ = nullptr;

TEST_F(AuthTest, LoginIssuesTokensCookiesAndAnAuditEntry) {
  Running api(FullDeps());
  auto r = Login(api.addr(), "acme", "owner@acme.test");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
  std::string access = Member(r, "access_token"), refresh = Member(r, "refresh_token");
  EXPECT_EQ(r.body, "{\"access_token\":\"" + access + "\",\"refresh_token\":\"" + refresh +
                        "\",\"token_type\":\"Bearer\"}\n");
  // A refresh token is "sr_" followed by 43 URL-alphabet base64 characters.
  EXPECT_TRUE(refresh.starts_with("sr_") && IsURLBase64(refresh.substr(3), 43)) << refresh;

  auto claims = w_->jwt->Verify(access);
  ASSERT_TRUE(claims.ok()) << claims.error().message();
  EXPECT_EQ(claims->UserID, w_->users["owner@acme.test"]);
  EXPECT_EQ(claims->TenantID, w_->acme);
  EXPECT_EQ(claims->Role, "owner");
  auto payload = Payload(access);
  // 900 seconds is the 15min TTL of the suite's issuer.
  EXPECT_EQ(payload.at("exp").as_int64() - payload.at("iat").as_int64(), 900);

  auto cookies = Cookies(r);
  ASSERT_EQ(cookies.size(), 3u);
  EXPECT_EQ(cookies["sv_access"], "sv_access=" + access + "; Path=/; Max-Age=900; HttpOnly; Secure; SameSite=Lax");
  EXPECT_EQ(cookies["sv_refresh"],
            "sv_refresh=" + refresh + "; Path=/; Max-Age=2592000; HttpOnly; Secure; SameSite=Lax");
  std::string csrf = CookieValue(cookies["sv_csrf"]);
  EXPECT_TRUE(IsURLBase64(csrf, 43)) << csrf;
  // Unlike the other two, the CSRF cookie is readable by scripts (no HttpOnly) and is
  // SameSite=Strict.
  EXPECT_EQ(cookies["sv_csrf"], "sv_csrf=" + csrf + "; Path=/; Max-Age=2592000; Secure; SameSite=Strict");

  // Redis holds the owner under a hash of the token, never the token.
  auto value = w_->rdb->Get(Context(), auth::refreshKey(refresh));
  ASSERT_TRUE(value.ok() && value->has_value());
  EXPECT_EQ(**value, w_->users["owner@acme.test"].String() + ":" + w_->acme.String());
  auto keys = w_->rdb->Do(Context(), {"KEYS", "selvarinth:refresh:*"});
  ASSERT_TRUE(keys.ok());
  ASSERT_FALSE(keys->elements.empty());
  // No stored key may contain the secret part of the token after "sr_".
  for (const auto& k : keys->elements) EXPECT_EQ(k.str.find(refresh.substr(3)), std::string::npos) << k.str;

  auto entry = LatestAudit(w_->acme);
  EXPECT_EQ(entry.actor, w_->users["owner@acme.test"].String());
  EXPECT_EQ(entry.action, "auth.login");
  EXPECT_EQ(entry.target, "");
  // The login entry has an empty target and metadata whose text form is null.
  EXPECT_EQ(entry.metadata, "null");
  // The client connects over loopback and no proxies are trusted, so the peer address is logged.
  EXPECT_EQ(entry.ip, "127.0.0.1");
}

TEST_F(AuthTest, LoginFailuresLookAndTakeAlike) {
  Running api(FullDeps());
  // The reference cost is one HashPassword in this process. Each refusal that must pay a
  // derivation has to take more than 30% of it, which leaves room for timing noise.
  auto start = Clock::now();
  ASSERT_TRUE(auth::HashPassword("x").ok());
  auto derivation = Clock::now() - start;

  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* error;
    bool costs_a_derivation;
  } cases[] = {
      {"unknown tenant", LoginBody("nope", "owner@acme.test", kPassword), 401, "invalid credentials", true},
      {"unknown e-mail", LoginBody("acme", "nobody@acme.test", kPassword), 401, "invalid credentials", true},
      {"wrong password", LoginBody("acme", "owner@acme.test", "s3cret pas"), 401, "invalid credentials", true},
      {"e-mail in other case", LoginBody("acme", "Owner@acme.test", kPassword), 401, "invalid credentials", true},
      {"slug in other case", LoginBody("ACME", "owner@acme.test", kPassword), 401, "invalid credentials", true},
      {"suspended user", LoginBody("acme", "gone@acme.test", kPassword), 401, "invalid credentials", true},
      {"suspended tenant", LoginBody("frozen", "owner@frozen.test", kPassword), 401, "invalid credentials", true},
      {"malformed stored hash", LoginBody("acme", "broken@acme.test", kPassword), 401, "invalid credentials", false},
      {"not JSON", "tenant_slug=acme", 400, "invalid body", false},
      {"empty body", "", 400, "invalid body", false},
      {"password not text", R"({"tenant_slug":"acme","email":"owner@acme.test","password":5})", 400, "invalid body",
       false},
      {"too long", std::string(70000, ' ') + LoginBody("acme", "owner@acme.test", kPassword), 400, "invalid body",
       false},
  };
  // Requests are sent without a Content-Type header, so these expectations do not depend on it.
  for (const auto& c : cases) {
    auto t0 = Clock::now();
    auto r = Do(api.addr(), "POST", "/v1/auth/login", "", c.body);
    auto took = Clock::now() - t0;
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, std::string("{\"error\":\"") + c.error + "\"}\n") << c.name;
    // No refusal sets any cookie.
    EXPECT_TRUE(r->header.Values("Set-Cookie").empty()) << c.name;
    if (c.costs_a_derivation) {
      // Skipping the derivation would answer in about a millisecond.
      EXPECT_GT(took, derivation * 3 / 10) << c.name;
    }
  }
}

TEST_F(AuthTest, FailuresOfTheStoresDuringLogin) {
  Context ctx;
  // Nothing listens on port 1, so every query fails. connect_timeout=2 bounds each attempt.
  auto dead_pool = db::Pool::New("postgres://postgres@127.0.0.1:1/none?sslmode=disable&connect_timeout=2");
  ASSERT_TRUE(dead_pool.ok());
  store::Store dead_store(**dead_pool);
  audit::Logger dead_audit(&dead_store);
  auto dead_opts = redis::ParseURL("redis://127.0.0.1:1/0");
  auto dead_rdb = redis::NewClient(*dead_opts);
  ASSERT_TRUE(dead_rdb.ok());
  auth::RefreshStore dead_refresh(**dead_rdb, 720h);

  {
    // The database is down: the answer is that of wrong credentials.
    Deps d = FullDeps();
    d.Store = &dead_store;
    Running api(d);
    auto r = Login(api.addr(), "acme", "owner@acme.test");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "{\"error\":\"invalid credentials\"}\n");
  }
  {
    // Redis and the audit trail down: the login succeeds without a refresh
    // token, and nothing is reported.
    Deps d = FullDeps();
    d.Refresh = &dead_refresh;
    d.Audit = &dead_audit;
    Running api(d);
    auto r = Login(api.addr(), "acme", "viewer@acme.test");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "{\"access_token\":\"" + Member(r, "access_token") + "\",\"token_type\":\"Bearer\"}\n");
    // The sv_refresh cookie is still set, with an empty value, while sv_access carries the token.
    EXPECT_EQ(CookieValue(Cookies(r)["sv_refresh"]), "");
    EXPECT_FALSE(CookieValue(Cookies(r)["sv_access"]).empty());
  }
}

TEST_F(AuthTest, BearerHeaderCookieAndAlgorithms) {
  Running api(FullDeps());
  db::Uuid owner = w_->users["owner@acme.test"];
  auto valid = w_->jwt->Issue(owner, w_->acme, "viewer");
  ASSERT_TRUE(valid.ok());
  auto past = std::chrono::system_clock::now() - 16min;
  // The issuer's clock is 16 minutes behind, so its 15-minute token expired a minute ago.
  auto expired = auth::JWTIssuer(kSecret, 15min, [past] { return past; }).Issue(owner, w_->acme, "owner");
  ASSERT_TRUE(expired.ok());
  // The claims use the token's own member names and expire 10 minutes from now, so only the header
  // and signature decide each hand-signed case.
  std::string claims = R"({"tid":")" + w_->acme.String() + R"(","role":"admin","sub":")" + owner.String() +
                       R"(","exp":)" + std::to_string(std::time(nullptr) + 600) + "}";
  // HS512 under the same secret is accepted, and its role, admin, is reported.
  std::string hs512 = HandSigned(R"({"alg":"HS512","typ":"JWT"})", claims, EVP_sha512());
  std::string none = HandSigned(R"({"alg":"none","typ":"JWT"})", claims, EVP_sha256());
  // The signature is cut off but the trailing dot kept, giving the unsigned form; it must be
  // refused.
  none = none.substr(0, none.rfind('.') + 1);
  // An RS256 header over an HMAC signature must be refused.
  std::string rs256 = HandSigned(R"({"alg":"RS256","typ":"JWT"})", claims, EVP_sha256());

  const std::string me_viewer = R"({"role":"viewer","tenant_id":")" + w_->acme.String() + R"(","user_id":")" +
                                owner.String() + "\"}\n";
  struct Case {
    const char* name;
    std::string headers;
    int status;
    std::string body;
  } cases[] = {
      {"bearer", "Authorization: Bearer " + *valid + "\r\n", 200, me_viewer},
      {"cookie", "Cookie: sv_access=" + *valid + "\r\n", 200, me_viewer},
      {"empty bearer beats a valid cookie", "Authorization: Bearer \r\nCookie: sv_access=" + *valid + "\r\n", 401,
       "{\"error\":\"missing credentials\"}\n"},
      {"other scheme falls back to the cookie",
       "Authorization: Basic dXNlcjpwYXNz\r\nCookie: sv_access=" + *valid + "\r\n", 200, me_viewer},
      {"bearer wins over a bad cookie", "Authorization: Bearer " + *valid + "\r\nCookie: sv_access=junk\r\n", 200,
       me_viewer},
      {"bad bearer is not rescued by the cookie", "Authorization: Bearer junk\r\nCookie: sv_access=" + *valid + "\r\n",
       401, "{\"error\":\"invalid token\"}\n"},
      {"nothing", "", 401, "{\"error\":\"missing credentials\"}\n"},
      {"HS512", "Authorization: Bearer " + hs512 + "\r\n", 200,
       R"({"role":"admin","tenant_id":")" + w_->acme.String() + R"(","user_id":")" + owner.String() + "\"}\n"},
      {"alg none", "Authorization: Bearer " + none + "\r\n", 401, "{\"error\":\"invalid token\"}\n"},
      {"RS256", "Authorization: Bearer " + rs256 + "\r\n", 401, "{\"error\":\"invalid token\"}\n"},
      {"expired", "Authorization: Bearer " + *expired + "\r\n", 401, "{\"error\":\"invalid token\"}\n"},
  };
  // A Bearer header with nothing after it still counts as the credential source and blocks the
  // cookie. Any other scheme is ignored in favour of the cookie.
  for (const auto& c : cases) {
    auto r = Do(api.addr(), "GET", "/v1/me", c.headers);
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
    EXPECT_EQ(r->header.Get("Content-Type"), "application/json") << c.name;
  }
}

TEST_F(AuthTest, RefreshRotatesAndPicksUpTheCurrentRole) {
  Running api(FullDeps());
  db::Uuid viewer = w_->users["viewer@acme.test"];
  auto login = Login(api.addr(), "acme", "viewer@acme.test");
  ASSERT_EQ(login.status, 200) << login.body;
  std::string old_refresh = Member(login, "refresh_token");
  std::string old_access = Member(login, "access_token");

  // The role is changed in the database only. The access token issued at login keeps reporting
  // viewer.
  ASSERT_TRUE(w_->admin->Exec(Context(), "UPDATE users SET role = 'operator' WHERE id = $1", {viewer}).ok());
  auto me = Do(api.addr(), "GET", "/v1/me", "Authorization: Bearer " + old_access + "\r\n");
  ASSERT_TRUE(me.ok());
  // The access token still reports viewer, so /v1/me reads the role from the token rather than the
  // database.
  EXPECT_EQ(Member(*me, "role"), "viewer");  // the token's role until it is refreshed

  // No body: the cookie carries the refresh token.
  auto r = Do(api.addr(), "POST", "/v1/auth/refresh", "Cookie: sv_refresh=" + old_refresh + "\r\n");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->status, 200) << r->body;
  std::string access = Member(*r, "access_token"), refresh = Member(*r, "refresh_token");
  EXPECT_EQ(r->body, "{\"access_token\":\"" + access + "\",\"refresh_token\":\"" + refresh +
                         "\",\"token_type\":\"Bearer\"}\n");
  EXPECT_NE(refresh, old_refresh);
  auto cookies = Cookies(*r);
  ASSERT_EQ(cookies.size(), 3u);
  EXPECT_EQ(CookieValue(cookies["sv_access"]), access);
  EXPECT_EQ(CookieValue(cookies["sv_refresh"]), refresh);
  EXPECT_EQ(CookieValue(cookies["sv_csrf"]).size(), 43u);
  // The new access token carries the role read from the database at refresh time.
  auto claims = w_->jwt->Verify(access);
  ASSERT_TRUE(claims.ok());
  EXPECT_EQ(claims->Role, "operator");
  EXPECT_EQ(claims->UserID, viewer);

  struct Case {
    const char* name;
    std::string headers, body;
    int status;
    // A null error marks success, and then the body is not compared.
    const char* error;  // null: success
  } cases[] = {
      {"old token again", "Cookie: sv_refresh=" + old_refresh + "\r\n", "", 401, "invalid refresh token"},
      {"old token in the body", "", R"({"refresh_token":")" + old_refresh + "\"}", 401, "invalid refresh token"},
      {"unknown token", "", R"({"refresh_token":"sr_nope"})", 401, "invalid refresh token"},
      {"no token at all", "", "", 401, "invalid refresh token"},
      {"body not an object", "", "[", 400, "invalid body"},
      {"token not text", "", R"({"refresh_token":7})", 400, "invalid body"},
      {"the body beats a stale cookie", "Cookie: sv_refresh=" + old_refresh + "\r\n",
       R"({"refresh_token":")" + refresh + "\"}", 200, nullptr},
  };
  // The last case rotates refresh as well, so after the loop neither token from above is valid.
  for (const auto& c : cases) {
    auto got = Do(api.addr(), "POST", "/v1/auth/refresh", c.headers, c.body);
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(got->status, c.status) << c.name << ": " << got->body;
    if (c.error) {
      EXPECT_EQ(got->body, std::string("{\"error\":\"") + c.error + "\"}\n") << c.name;
    }
  }

  // A user suspended since the login cannot refresh.
  auto gone = w_->refresh->Issue(Context(), w_->users["gone@acme.test"], w_->acme);
  ASSERT_TRUE(gone.ok());
  auto refused = Do(api.addr(), "POST", "/v1/auth/refresh", "", R"({"refresh_token":")" + *gone + "\"}");
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->status, 401);
  // The token still validates, which shows the refusal came before Rotate.
  EXPECT_TRUE(w_->refresh->Validate(Context(), *gone).ok());  // refused before rotation
  // Restores the viewer's role, since the database is shared by the whole suite.
  ASSERT_TRUE(w_->admin->Exec(Context(), "UPDATE users SET role = 'viewer' WHERE id = $1", {viewer}).ok());
}

TEST_F(AuthTest, LogoutRevokesAndClears) {
  Running api(FullDeps());
  // Each cookie is cleared with an epoch Expires and Max-Age=0, and without SameSite.
  const std::vector<std::string> cleared = {
      "sv_access=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; HttpOnly; Secure",
      "sv_refresh=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; HttpOnly; Secure",
      "sv_csrf=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; Secure"};
  // With no body and no cookie there is nothing to revoke, yet the answer is 204 with all three
  // cookies cleared.
  auto r = Do(api.addr(), "POST", "/v1/auth/logout");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(r->body, "");
  std::vector<std::string> got;
  for (auto l : r->header.Values("Set-Cookie")) got.emplace_back(l);
  EXPECT_EQ(got, cleared);

  db::Uuid owner = w_->users["owner@acme.test"];
  auto by_body = w_->refresh->Issue(Context(), owner, w_->acme);
  auto by_cookie = w_->refresh->Issue(Context(), owner, w_->acme);
  ASSERT_TRUE(by_body.ok() && by_cookie.ok());
  struct Case {
    std::string headers, body;
    // token refers to by_body or by_cookie, which outlive the case array.
    const std::string& token;
  } cases[] = {
      {"", R"({"refresh_token":")" + *by_body + "\"}", *by_body},
      {"Cookie: sv_refresh=" + *by_cookie + "\r\n", "", *by_cookie},
  };
  for (const auto& c : cases) {
    auto out = Do(api.addr(), "POST", "/v1/auth/logout", c.headers, c.body);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->status, 204) << out->body;
    // After logout the token is gone from the store, and a refresh with it returns 401.
    EXPECT_TRUE(w_->refresh->Validate(Context(), c.token).error().Is(auth::ErrInvalidRefreshToken));
    auto again = Do(api.addr(), "POST", "/v1/auth/refresh", "", R"({"refresh_token":")" + c.token + "\"}");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->status, 401);
  }
  // Truncated JSON is a 400 even on logout.
  auto bad = Do(api.addr(), "POST", "/v1/auth/logout", "", "{\"refresh_token\":");
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->body, "{\"error\":\"invalid body\"}\n");
}

TEST_F(AuthTest, AbsentComponents) {
  const std::string body = LoginBody("acme", "owner@acme.test", kPassword);
  const std::string not_configured = "{\"error\":\"auth not configured\"}\n";
  auto token = w_->jwt->Issue(w_->users["owner@acme.test"], w_->acme, "owner");
  ASSERT_TRUE(token.ok());
  {
    // With empty Deps all three routes answer 503. The body here is valid, so login's body check
    // passes before its configuration check.
    Running api(Deps{});
    for (const char* path : {"/v1/auth/login", "/v1/auth/refresh", "/v1/auth/logout"}) {
      auto r = Do(api.addr(), "POST", path, "", body);
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->status, 503) << path;
      EXPECT_EQ(r->body, not_configured) << path;
    }
    auto me = Do(api.addr(), "GET", "/v1/me", "Authorization: Bearer " + *token + "\r\n");
    ASSERT_TRUE(me.ok());
    // Without an issuer the protected routes are not mounted, so /v1/me is 404 rather than 401.
    EXPECT_EQ(me->status, 404);  // without an issuer the protected routes are not mounted
  }
  {
    // Refresh without a store: the new access token carries no role.
    Deps d;
    d.JWT = w_->jwt.get();
    d.Refresh = w_->refresh.get();
    Running api(d);
    auto login = Do(api.addr(), "POST", "/v1/auth/login", "", body);
    ASSERT_TRUE(login.ok());
    // Login needs the store as well as the issuer, so it still answers 503.
    EXPECT_EQ(login->status, 503);
    auto rt = w_->refresh->Issue(Context(), w_->users["owner@acme.test"], w_->acme);
    ASSERT_TRUE(rt.ok());
    auto r = Do(api.addr(), "POST", "/v1/auth/refresh", "Cookie: sv_refresh=" + *rt + "\r\n");
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->status, 200) << r->body;
    auto claims = w_->jwt->Verify(Member(*r, "access_token"));
    ASSERT_TRUE(claims.ok());
    // Refresh without a store issues an access token whose role is empty.
    EXPECT_EQ(claims->Role, "");
    auto me = Do(api.addr(), "GET", "/v1/me", "Authorization: Bearer " + *token + "\r\n");
    ASSERT_TRUE(me.ok());
    // An access token issued earlier still verifies here, since the issuer is present.
    EXPECT_EQ(me->status, 200);
  }
}

TEST_F(AuthTest, AuditAddressBehindProxies) {
  struct Case {
    const char* name;
    const char* trusted;
    std::string headers;
    const char* ip;
  } cases[] = {
      {"no header", "127.0.0.1", "", "127.0.0.1"},
      {"trusted peer", "127.0.0.0/8", "X-Forwarded-For: 203.0.113.5\r\n", "203.0.113.5"},
      {"trusted peer, client-written entry ignored", "127.0.0.1",
       "X-Forwarded-For: 198.51.100.77 ,  203.0.113.5\r\n", "203.0.113.5"},
      {"untrusted peer", "", "X-Forwarded-For: 203.0.113.5\r\n", "127.0.0.1"},
      {"untrusted peer, other proxy trusted", "10.0.0.1", "X-Forwarded-For: 203.0.113.5\r\n", "127.0.0.1"},
  };
  // With a trusted peer, the forwarded address nearest the proxy is taken, after trimming spaces,
  // and earlier client-written entries are ignored. With an untrusted peer the header is ignored
  // and the loopback address is logged.
  for (const auto& c : cases) {
    Deps d = FullDeps();
    auto trusted = netutil::ParseTrustedProxies(c.trusted);
    ASSERT_TRUE(trusted.ok());
    d.TrustedProxies = *trusted;
    Running api(d);
    auto r = Login(api.addr(), "acme", "owner@acme.test", kPassword, c.headers);
    ASSERT_EQ(r.status, 200) << c.name;
    auto entry = LatestAudit(w_->acme);
    EXPECT_EQ(entry.ip, c.ip) << c.name;
    EXPECT_EQ(entry.action, "auth.login") << c.name;
  }
}

}  // namespace
}  // namespace selvarinth::httpserver
