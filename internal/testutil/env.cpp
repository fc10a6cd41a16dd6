/*
 * Reads the test services' settings from the environment and exits on any that is missing; it also
 * finds a free loopback port by letting the kernel pick one.
 */
#include "internal/testutil/env.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace selvarinth::testutil {

std::string RequireEnv(const char* name) {
  const char* v = std::getenv(name);
  // An empty value counts as unset.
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

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace selvarinth::testutil
