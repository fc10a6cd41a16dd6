// The whole configuration of every program, read once from the
// SELVARINTH_* environment variables at start-up and then passed by value.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/text.h"

namespace selvarinth::config {

struct Config {
  std::string HTTPAddr;
  std::string LogLevel;
  std::string LogFormat;
  std::string DatabaseURL;
  std::string RedisURL;
  std::string JWTSecret;
  std::string PlaybackSecret;
  std::string EdgeBaseURL;
  Duration AccessTokenTTL{};
  Duration RefreshTokenTTL{};
  bool CookieSecure = false;
  std::string CookieDomain;
  std::string StorageBackend;
  std::string StorageLocalRoot;
  std::string UploadTmpDir;
  std::string S3Endpoint;
  std::string S3Bucket;
  std::string S3AccessKey;
  std::string S3SecretKey;
  std::string S3Region;
  bool S3UseSSL = false;
  // Peers whose "X-Forwarded-For" is believed: comma-separated addresses
  // and CIDR ranges, checked by the API at start-up (netutil).
  std::string TrustedProxies;

  // Fails when the JWT secret, then the playback secret, is empty.
  Error RequireSecrets() const;
};

// Looks a variable up; nothing when unset. Tests pass their own.
using Lookup = std::function<std::optional<std::string>(std::string_view name)>;

// Reads the process environment. Fails only for a bad log level or format
// (the level is checked first); the returned Config is then empty.
Result<Config> Load();
Result<Config> Load(const Lookup& lookup);

// The process environment as a Lookup.
std::optional<std::string> Getenv(std::string_view name);

}  // namespace selvarinth::config
