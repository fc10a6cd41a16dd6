#include "internal/testutil/env.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace selvarinth::testutil {

std::string RequireEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    std::fprintf(stderr, "integration test needs %s: run it through scripts/with-services.sh\n", name);
    std::exit(1);
  }
  return v;
}

std::string RedisURL(int db) {
  std::string url = RequireEnv("SELVARINTH_TEST_REDIS_URL");
  // redis://host:port/N -> redis://host:port/db
  auto scheme_end = url.find("://");
  auto path = url.find('/', scheme_end == std::string::npos ? 0 : scheme_end + 3);
  if (path != std::string::npos) url.erase(path);
  return url + "/" + std::to_string(db);
}

}  // namespace selvarinth::testutil
