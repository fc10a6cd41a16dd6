/*
 * Exercises Load through an in-memory environment, so no process variable leaks into the results:
 * defaults, byte-for-byte text, the two boolean rules, duration fallback, validation order and
 * RequireSecrets.
 */
#include "internal/config/config.h"

#include <gtest/gtest.h>

#include <map>

namespace selvarinth::config {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string, std::less<>>;

// A missing name maps to nullopt, as an unset variable does in Getenv; the transparent std::less<>
// lets find take the string_view directly.
Result<Config> LoadEnv(const Env& env) {
  return Load([&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

TEST(Load, EmptyEnvironmentGivesTheDefaults) {
  auto c = LoadEnv({});
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->HTTPAddr, ":8080");
  EXPECT_EQ(c->LogLevel, "info");
  EXPECT_EQ(c->LogFormat, "json");
  EXPECT_EQ(c->DatabaseURL, "postgres://postgres:@127.0.0.1:5432/selvarinth?sslmode=disable");
  EXPECT_EQ(c->RedisURL, "redis://127.0.0.1:6379/0");
  EXPECT_EQ(c->JWTSecret, "");
  EXPECT_EQ(c->PlaybackSecret, "");
  EXPECT_EQ(c->EdgeBaseURL, "http://127.0.0.1:8081");
  EXPECT_EQ(c->AccessTokenTTL, 15min);
  EXPECT_EQ(c->RefreshTokenTTL, 720h);
  // With the variable unset, value_or("") compares "" with "false", so cookies default to secure.
  EXPECT_TRUE(c->CookieSecure);
  EXPECT_EQ(c->CookieDomain, "");
  EXPECT_EQ(c->StorageBackend, "local");
  EXPECT_EQ(c->StorageLocalRoot, "./var/storage");
  EXPECT_EQ(c->UploadTmpDir, "./var/uploads");
  EXPECT_EQ(c->S3Endpoint, "");
  EXPECT_EQ(c->S3Region, "");
  EXPECT_FALSE(c->S3UseSSL);
  EXPECT_EQ(c->TrustedProxies, "");
}

TEST(Load, TextIsTakenByteForByteAndEmptyCountsAsUnset) {
  // Leading and trailing spaces and a literal "$HOME" survive untouched, showing there is no
  // trimming and no shell expansion; the empty level and backend fall back to their defaults.
  auto c = LoadEnv({{"SELVARINTH_HTTP_ADDR", " 127.0.0.1:9 "},
                    {"SELVARINTH_JWT_SECRET", "$HOME"},
                    {"SELVARINTH_LOG_LEVEL", ""},
                    {"SELVARINTH_STORAGE_BACKEND", ""},
                    {"SELVARINTH_S3_BUCKET", "Videos"},
                    {"SELVARINTH_TRUSTED_PROXIES", " 10.0.0.0/8, ::1"}});
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->HTTPAddr, " 127.0.0.1:9 ");
  EXPECT_EQ(c->JWTSecret, "$HOME");
  EXPECT_EQ(c->LogLevel, "info");
  EXPECT_EQ(c->StorageBackend, "local");
  EXPECT_EQ(c->S3Bucket, "Videos");
  EXPECT_EQ(c->TrustedProxies, " 10.0.0.0/8, ::1");
}

// Each case sets only one variable, and the other flag must keep its default, which is why
// CookieSecure stays true in every S3 case.
TEST(Load, Booleans) {
  struct Case {
    const char* var;
    const char* value;
    bool cookie_secure;
    bool s3_ssl;
  } cases[] = {
      {"SELVARINTH_COOKIE_SECURE", "false", false, false}, {"SELVARINTH_COOKIE_SECURE", "0", true, false},
      {"SELVARINTH_COOKIE_SECURE", "FALSE", true, false},  {"SELVARINTH_COOKIE_SECURE", "", true, false},
      {"SELVARINTH_S3_USE_SSL", "true", true, true},       {"SELVARINTH_S3_USE_SSL", "1", true, false},
      {"SELVARINTH_S3_USE_SSL", "TRUE", true, false},
  };
  for (const auto& c : cases) {
    auto got = LoadEnv({{c.var, c.value}});
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->CookieSecure, c.cookie_secure) << c.var << "=" << c.value;
    EXPECT_EQ(got->S3UseSSL, c.s3_ssl) << c.var << "=" << c.value;
  }
}

TEST(Load, Durations) {
  struct Case {
    const char* value;
    Duration want;
  } cases[] = {
      {"10", 15min},   {"0", 0s},       {"-5m", -5min},   {"90s", 90s},     {"1h30m", 90min},
      {"1.5h", 90min}, {"bogus", 15min}, {"5 m", 15min},  {"", 15min},
  };
  for (const auto& c : cases) {
    // Both TTL variables get the same text in each case.
    auto got = LoadEnv({{"SELVARINTH_ACCESS_TOKEN_TTL", c.value}, {"SELVARINTH_REFRESH_TOKEN_TTL", c.value}});
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->AccessTokenTTL, c.want) << c.value;
    // A case that falls back to the 15-minute access default must also see the 720-hour refresh
    // default, which holds because no case parses to exactly 15 minutes: "bogus" gives 15min and
    // 720h, while "90s" gives 90s twice.
    Duration refresh_want = c.want == 15min ? Duration(720h) : c.want;
    EXPECT_EQ(got->RefreshTokenTTL, refresh_want) << c.value;
  }
}

// The second case has both values bad and expects only the level error; the last shows the
// embedded quote escaped by Quote.
TEST(Load, BadLevelOrFormatFailsWithTheLevelFirst) {
  struct Case {
    Env env;
    const char* error;
  } cases[] = {
      {{{"SELVARINTH_LOG_LEVEL", "INFO"}}, "invalid log level \"INFO\" (want debug|info|warn|error)"},
      {{{"SELVARINTH_LOG_LEVEL", "verbose"}, {"SELVARINTH_LOG_FORMAT", "xml"}},
       "invalid log level \"verbose\" (want debug|info|warn|error)"},
      {{{"SELVARINTH_LOG_FORMAT", "xml"}}, "invalid log format \"xml\" (want json|text)"},
      {{{"SELVARINTH_LOG_LEVEL", "de\"bug"}}, "invalid log level \"de\\\"bug\" (want debug|info|warn|error)"},
  };
  for (const auto& c : cases) {
    auto got = LoadEnv(c.env);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.error);
  }
}

// Walks all four combinations of empty and set; the JWT message wins whenever its secret is empty,
// whatever the playback secret holds.
TEST(RequireSecrets, ReportsTheJWTSecretFirst) {
  Config c;
  EXPECT_EQ(c.RequireSecrets().message(), "config: SELVARINTH_JWT_SECRET must be set");
  c.PlaybackSecret = "p";
  EXPECT_EQ(c.RequireSecrets().message(), "config: SELVARINTH_JWT_SECRET must be set");
  c.JWTSecret = "j";
  c.PlaybackSecret = "";
  EXPECT_EQ(c.RequireSecrets().message(), "config: SELVARINTH_PLAYBACK_SECRET must be set");
  c.PlaybackSecret = "x";
  EXPECT_TRUE(c.RequireSecrets().ok());
}

}  // namespace
}  // namespace selvarinth::config
