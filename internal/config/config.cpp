/*
 * Builds a Config from SELVARINTH_* variables read through a Lookup, so tests can pass a map while
 * Load() reads the process environment through Getenv. Each field takes the variable's text
 * unchanged or a fixed default. Durations go through ParseDuration, and the two booleans compare
 * against one exact word. Only the log level and format are validated, level first; a failure
 * returns an error instead of a Config.
 */
#include "internal/config/config.h"

#include <cstdlib>

namespace selvarinth::config {

namespace {

using namespace std::chrono_literals;

// A variable set to the empty string counts as unset.
std::string envOr(const Lookup& lookup, std::string_view name, std::string_view fallback) {
  auto v = lookup(name);
  // An empty value falls through to the fallback, so SELVARINTH_LOG_LEVEL set to "" gives "info"
  // rather than an invalid level.
  if (v && !v->empty()) return *v;
  return std::string(fallback);
}

// A malformed value falls back to the default without a word: the
// lifetimes then stay at their safe defaults.
Duration durationEnvOr(const Lookup& lookup, std::string_view name, Duration fallback) {
  auto v = lookup(name);
  if (!v || v->empty()) return fallback;
  auto parsed = ParseDuration(*v);
  // "10" has no unit and parses to nothing, so the 15-minute or 720-hour default stays.
  return parsed ? *parsed : fallback;
}

}  // namespace

std::optional<std::string> Getenv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

Result<Config> Load() { return Load(Getenv); }

Result<Config> Load(const Lookup& lookup) {
  Config c;
  c.HTTPAddr = envOr(lookup, "SELVARINTH_HTTP_ADDR", ":8080");
  c.LogLevel = envOr(lookup, "SELVARINTH_LOG_LEVEL", "info");
  c.LogFormat = envOr(lookup, "SELVARINTH_LOG_FORMAT", "json");
  // The comparison is exact, so "INFO" or "Debug" is rejected; Quote escapes the value so that a
  // quote inside it cannot break the message.
  if (c.LogLevel != "debug" && c.LogLevel != "info" && c.LogLevel != "warn" && c.LogLevel != "error") {
    return Errorf("invalid log level {} (want debug|info|warn|error)", Quote(c.LogLevel));
  }
  if (c.LogFormat != "json" && c.LogFormat != "text") {
    return Errorf("invalid log format {} (want json|text)", Quote(c.LogFormat));
  }
  c.DatabaseURL = envOr(lookup, "SELVARINTH_DATABASE_URL",
                        "postgres://postgres:@127.0.0.1:5432/selvarinth?sslmode=disable");
  c.RedisURL = envOr(lookup, "SELVARINTH_REDIS_URL", "redis://127.0.0.1:6379/0");
  c.JWTSecret = envOr(lookup, "SELVARINTH_JWT_SECRET", "");
  c.PlaybackSecret = envOr(lookup, "SELVARINTH_PLAYBACK_SECRET", "");
  c.EdgeBaseURL = envOr(lookup, "SELVARINTH_EDGE_BASE_URL", "http://127.0.0.1:8081");
  c.AccessTokenTTL = durationEnvOr(lookup, "SELVARINTH_ACCESS_TOKEN_TTL", 15min);
  c.RefreshTokenTTL = durationEnvOr(lookup, "SELVARINTH_REFRESH_TOKEN_TTL", 720h);
  // Secure unless the value is exactly "false"; "0", "FALSE", empty or unset all leave it on.
  c.CookieSecure = lookup("SELVARINTH_COOKIE_SECURE").value_or("") != "false";
  c.CookieDomain = envOr(lookup, "SELVARINTH_COOKIE_DOMAIN", "");
  c.StorageBackend = envOr(lookup, "SELVARINTH_STORAGE_BACKEND", "local");
  c.StorageLocalRoot = envOr(lookup, "SELVARINTH_STORAGE_LOCAL_ROOT", "./var/storage");
  c.UploadTmpDir = envOr(lookup, "SELVARINTH_UPLOAD_TMP_DIR", "./var/uploads");
  c.S3Endpoint = envOr(lookup, "SELVARINTH_S3_ENDPOINT", "");
  c.S3Bucket = envOr(lookup, "SELVARINTH_S3_BUCKET", "");
  c.S3AccessKey = envOr(lookup, "SELVARINTH_S3_ACCESS_KEY", "");
  c.S3SecretKey = envOr(lookup, "SELVARINTH_S3_SECRET_KEY", "");
  c.S3Region = envOr(lookup, "SELVARINTH_S3_REGION", "");
  // The reverse rule: only the exact word "true" turns TLS on, and "1" or "TRUE" leave it off.
  c.S3UseSSL = lookup("SELVARINTH_S3_USE_SSL").value_or("") == "true";
  c.TrustedProxies = envOr(lookup, "SELVARINTH_TRUSTED_PROXIES", "");
  return c;
}

Error Config::RequireSecrets() const {
  if (JWTSecret.empty()) return Error::New("config: SELVARINTH_JWT_SECRET must be set");
  if (PlaybackSecret.empty()) return Error::New("config: SELVARINTH_PLAYBACK_SECRET must be set");
  return Error();
}

}  // namespace selvarinth::config
