/*
 * Checks ParsePoolConfig on both input forms. It covers which parameters reach libpq, the pool
 * settings and their defaults, connect_timeout's two-second floor, and the exact error texts for
 * bad input, none of which may contain the password.
 */
#include "internal/db/pool_config.h"

#include <gtest/gtest.h>

#include <map>

namespace selvarinth::db {
namespace {

using namespace std::chrono_literals;

// Map form, so comparisons ignore libpq's parameter order.
std::map<std::string, std::string> Params(const PoolConfig& c) {
  return {c.params.begin(), c.params.end()};
}

TEST(ParsePoolConfig, PoolSettingsAreTakenOutAndForeignParametersDropped) {
  struct Case {
    std::string url;
    std::map<std::string, std::string> params;
    int max_conns;
  };
  // Each case lists the full set libpq receives. pool_* and unknown keys (search_path,
  // pool_min_conns) are absent, and client_encoding is UTF8 even when the URL asks for another.
  const std::vector<Case> cases = {
      {"postgres://app:pw@db.example:6432/selvarinth?sslmode=disable&pool_max_conns=7",
       {{"user", "app"}, {"password", "pw"}, {"host", "db.example"}, {"port", "6432"}, {"dbname", "selvarinth"},
        {"sslmode", "disable"}, {"client_encoding", "UTF8"}},
       7},
      {"postgresql://h/d?pool_max_conns=3&search_path=x&application_name=api&pool_min_conns=1",
       {{"host", "h"}, {"dbname", "d"}, {"application_name", "api"}, {"client_encoding", "UTF8"}},
       3},
      {"postgres://h/d?client_encoding=LATIN1", {{"host", "h"}, {"dbname", "d"}, {"client_encoding", "UTF8"}},
       DefaultMaxConns()},
      {"host=h dbname='my db' password='it\\'s' pool_max_conns=12 statement_cache_capacity=0",
       {{"host", "h"}, {"dbname", "my db"}, {"password", "it's"}, {"client_encoding", "UTF8"}},
       12},
      {"  host = h   port=5433 ", {{"host", "h"}, {"port", "5433"}, {"client_encoding", "UTF8"}}, DefaultMaxConns()},
  };
  for (const auto& c : cases) {
    auto cfg = ParsePoolConfig(c.url);
    ASSERT_TRUE(cfg.ok()) << c.url << ": " << cfg.error().message();
    EXPECT_EQ(Params(*cfg), c.params) << c.url;
    EXPECT_EQ(cfg->max_conns, c.max_conns) << c.url;
  }
  // Holds whatever the machine's core count is.
  EXPECT_GE(DefaultMaxConns(), 4);

  auto cache_off = ParsePoolConfig("host=h statement_cache_capacity=0");
  ASSERT_TRUE(cache_off.ok());
  EXPECT_EQ(cache_off->statement_cache_capacity, 0);
  auto cache_default = ParsePoolConfig("postgres://h/d");
  ASSERT_TRUE(cache_default.ok());
  EXPECT_EQ(cache_default->statement_cache_capacity, 512);
}

TEST(ParsePoolConfig, LifetimesAndConnectTimeout) {
  auto cfg = ParsePoolConfig("postgres://h/d?pool_max_conn_lifetime=90s&pool_max_conn_idle_time=1m&connect_timeout=1");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->max_conn_lifetime, 90s);
  EXPECT_EQ(cfg->max_conn_idle_time, 1min);
  EXPECT_EQ(cfg->connect_timeout, 2s);  // libpq's minimum

  // A URL with no settings gets the lifetimes 1h and 30min and no connect timeout.
  auto defaults = ParsePoolConfig("postgres://h/d");
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->max_conn_lifetime, 1h);
  EXPECT_EQ(defaults->max_conn_idle_time, 30min);
  EXPECT_EQ(defaults->connect_timeout, 0s);
}

TEST(ParsePoolConfig, BadInputFailsWithoutRevealingThePassword) {
  struct Case {
    std::string url;
    std::string message;
  };
  // The first two cases fail inside libpq, whose message quotes the URI, so the password must be
  // replaced whether it is written plainly or percent-encoded. The rest cover pool settings below
  // their minimum or not numeric, a non-integer connect_timeout, a query key without '=', and both
  // keyword/value syntax errors.
  const std::vector<Case> cases = {
      {"postgres://u:s3cret@[::1/db", "end of string reached when looking for matching \"]\" in IPv6 host address in "
                                      "URI: \"postgres://u:xxxxx@[::1/db\""},
      {"postgres://u:s%33cret@[::1/db", "end of string reached when looking for matching \"]\" in IPv6 host address "
                                        "in URI: \"postgres://u:xxxxx@[::1/db\""},
      {"postgres://h/d?pool_max_conns=0", "invalid pool_max_conns: \"0\""},
      {"postgres://h/d?pool_max_conns=ten", "invalid pool_max_conns: \"ten\""},
      {"postgres://h/d?pool_max_conn_lifetime=-1s", "invalid pool_max_conn_lifetime: \"-1s\""},
      {"postgres://h/d?statement_cache_capacity=-1", "invalid statement_cache_capacity: \"-1\""},
      {"postgres://h/d?connect_timeout=soon", "invalid integer value \"soon\" for connection option \"connect_timeout\""},
      {"postgres://h/d?sslmode", "missing key/value separator \"=\" in URI query parameter: \"sslmode\""},
      {"bogus", "missing \"=\" after \"bogus\" in connection info string"},
      {"host='unterminated", "unterminated quoted string in connection info string"},
  };
  for (const auto& c : cases) {
    auto cfg = ParsePoolConfig(c.url);
    ASSERT_FALSE(cfg.ok()) << c.url;
    EXPECT_EQ(cfg.error().message(), c.message) << c.url;
    // Checked for every case, not only those that carry a password.
    EXPECT_EQ(cfg.error().message().find("s3cret"), std::string::npos);
  }
}

}  // namespace
}  // namespace selvarinth::db
