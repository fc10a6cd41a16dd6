#include "internal/redis/url.h"

#include <gtest/gtest.h>

namespace selvarinth::redis {
namespace {

using namespace std::chrono_literals;

TEST(ParseURL, AcceptedForms) {
  struct Case {
    std::string url;
    bool tls;
    std::string host;
    int port;
    std::string user, password;
    int db;
  };
  const Case cases[] = {
      {"redis://127.0.0.1:6379/0", false, "127.0.0.1", 6379, "", "", 0},
      {"redis://cache.internal", false, "cache.internal", 6379, "", "", 0},
      {"redis://h/", false, "h", 6379, "", "", 0},
      {"rediss://app:p%40ss%3Aw@example.com:6380/3", true, "example.com", 6380, "app", "p@ss:w", 3},
      {"redis://:secret@h/2", false, "h", 6379, "", "secret", 2},
      {"redis://[::1]:7000/1", false, "::1", 7000, "", "", 1},
  };
  for (const Case& c : cases) {
    auto o = ParseURL(c.url);
    ASSERT_TRUE(o.ok()) << c.url << ": " << o.error().message();
    EXPECT_EQ(o->tls, c.tls) << c.url;
    EXPECT_EQ(o->host, c.host) << c.url;
    EXPECT_EQ(o->port, c.port) << c.url;
    EXPECT_EQ(o->username, c.user) << c.url;
    EXPECT_EQ(o->password, c.password) << c.url;
    EXPECT_EQ(o->db, c.db) << c.url;
  }
}

TEST(ParseURL, Options) {
  auto o = ParseURL("redis://h/0?pool_size=4&dial_timeout=250ms&read_timeout=2s");
  ASSERT_TRUE(o.ok()) << o.error().message();
  EXPECT_EQ(o->pool_size, 4);
  EXPECT_EQ(o->dial_timeout, 250ms);
  EXPECT_EQ(o->read_timeout, 2s);
}

TEST(ParseURL, Rejected) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://h/0", "invalid URL scheme: \"http\""},
      {"redis://h/abc", "invalid database number: \"abc\""},
      {"redis://h/-1", "invalid database number: \"-1\""},
      {"redis://h/1/2", "invalid database number: \"1/2\""},
      {"redis://h:0/0", "invalid port: \"0\""},
      {"redis://h:99999/0", "invalid port: \"99999\""},
      {"redis:///0", "missing host"},
      {"redis://h/0?foo=1", "unexpected option: \"foo\""},
      {"redis://h/0?pool_size=0", "invalid pool_size: \"0\""},
      {"redis://h/0?read_timeout=soon", "invalid read_timeout: \"soon\""},
  };
  for (const auto& [url, want] : cases) {
    auto o = ParseURL(url);
    ASSERT_FALSE(o.ok()) << url;
    EXPECT_EQ(o.error().message(), want) << url;
  }
  auto bad = ParseURL("not a url");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("invalid URL: ", 0), 0u) << bad.error().message();
}

TEST(ParseURL, ErrorsNeverShowThePassword) {
  for (const char* url : {"redis://u:topsecret@h/x", "redis://u:topsecret@h:bad/0", "redis://u:topsecret@h/0?x=1"}) {
    auto o = ParseURL(url);
    ASSERT_FALSE(o.ok()) << url;
    EXPECT_EQ(o.error().message().find("topsecret"), std::string::npos) << o.error().message();
  }
}

}  // namespace
}  // namespace selvarinth::redis
