/*
 * Table tests for the proxy setting parser, range membership and client selection. Each ClientIP
 * case parses its own setting and compares the returned text, including ports and brackets where
 * those are expected to survive.
 */
#include "internal/netutil/clientip.h"

#include <gtest/gtest.h>

namespace selvarinth::netutil {
namespace {

TEST(ParseTrustedProxies, AcceptsAddressesAndRanges) {
  // Blank settings give an empty set, and trailing empty entries are skipped.
  const char* good[] = {"", "  ", "10.0.0.0/8, 192.168.1.5", "::1", "fd00::/8", "10.0.0.0/8,,", "0.0.0.0/0",
                        " 2001:db8::/32 ,127.0.0.1 "};
  for (const char* s : good) {
    auto p = ParseTrustedProxies(s);
    EXPECT_TRUE(p.ok()) << "\"" << s << "\": " << p.error().message();
  }
  // The bad settings cover: a prefix past 32, a three-part address, a prefix past 128, a host
  // name, an empty prefix, a negative prefix and a blank prefix. They also cover brackets, a zone,
  // a port, ';' as a separator, and a bad entry after a good one.
  const char* bad[] = {"10.0.0.0/33", "10.0.0/8", "fd00::/129", "proxy.example.com", "10.0.0.1/", "10.0.0.1/-1",
                       "10.0.0.1/ 8", "[::1]", "::1%eth0", "1.2.3.4:80", "10.0.0.1;10.0.0.2", "10.0.0.1, nope"};
  for (const char* s : bad) {
    EXPECT_FALSE(ParseTrustedProxies(s).ok()) << "\"" << s << "\"";
  }
  // The message names the first bad entry, trimmed, not the whole setting.
  EXPECT_EQ(ParseTrustedProxies("10.0.0.1, 10.0.0.0/40").error().message(),
            "netutil: invalid trusted proxy \"10.0.0.0/40\"");
}

TEST(TrustedProxies, Contains) {
  auto p = ParseTrustedProxies("10.0.0.0/8, 192.168.1.5, fd00::/8, ::1, 172.16.0.0/12");
  ASSERT_TRUE(p.ok());
  struct Case {
    const char* ip;
    bool in;
  } cases[] = {
      {"10.255.1.1", true},   {"11.0.0.1", false},      {"9.255.255.255", false}, {"192.168.1.5", true},
      {"192.168.1.6", false}, {"::ffff:10.1.2.3", true}, {"fd12::1", true},       {"fe80::1", false},
      {"::1", true},          {"::2", false},            {"[::1]", true},         {"172.31.255.255", true},
      {"172.32.0.0", false},  {"fe80::1%eth0", false},
  };
  for (const auto& c : cases) {
    auto ip = ParseIP(c.ip);
    ASSERT_TRUE(ip) << c.ip;
    EXPECT_EQ(p->Contains(*ip), c.in) << c.ip;
  }
  // /0 over IPv4 becomes 96 bits over the mapped prefix, so it covers all IPv4 addresses but no
  // IPv6 one.
  auto all_v4 = ParseTrustedProxies("0.0.0.0/0");
  EXPECT_TRUE(all_v4->Contains(*ParseIP("203.0.113.9")));
  EXPECT_FALSE(all_v4->Contains(*ParseIP("2001:db8::1")));
  // A default TrustedProxies trusts nobody.
  EXPECT_FALSE(TrustedProxies().Contains(*ParseIP("127.0.0.1")));
}

TEST(ClientIP, HeaderBelievedOnlyFromTrustedPeers) {
  const char* proxies = "10.0.0.0/24, ::1";
  struct Case {
    const char* name;
    const char* remote;
    std::vector<std::string_view> xff;
    const char* trusted;
    const char* want;
  } cases[] = {
      {"untrusted peer", "203.0.113.7:5123", {"198.51.100.9"}, proxies, "203.0.113.7"},
      {"nobody trusted", "10.0.0.2:5123", {"198.51.100.9"}, "", "10.0.0.2"},
      {"no header", "10.0.0.2:5123", {}, proxies, "10.0.0.2"},
      {"empty header", "10.0.0.2:5123", {" "}, proxies, "10.0.0.2"},
      {"trusted peer", "10.0.0.2:5123", {"198.51.100.9"}, proxies, "198.51.100.9"},
      {"client-written entries are skipped", "10.0.0.2:5123", {"1.1.1.1, 198.51.100.9"}, proxies, "198.51.100.9"},
      {"trimmed, inner proxies skipped", "10.0.0.2:5123", {" 198.51.100.9 ,  10.0.0.3"}, proxies, "198.51.100.9"},
      {"only proxies", "10.0.0.2:5123", {"10.0.0.5, 10.0.0.3"}, proxies, "10.0.0.5"},
      {"several fields", "10.0.0.2:5123", {"1.1.1.1", "198.51.100.9"}, proxies, "198.51.100.9"},
      {"empty entries", "10.0.0.2:5123", {", ,198.51.100.9,"}, proxies, "198.51.100.9"},
      {"not an address", "10.0.0.2:5123", {"1.1.1.1, unknown"}, proxies, "unknown"},
      {"entry with port", "10.0.0.2:5123", {"198.51.100.9:4711, 10.0.0.9:80"}, proxies, "198.51.100.9:4711"},
      {"IPv6 proxy", "[::1]:8080", {"2001:db8::7"}, proxies, "2001:db8::7"},
      {"IPv6 peer keeps brackets", "[2001:db8::1]:443", {"198.51.100.9"}, proxies, "[2001:db8::1]"},
      {"mapped IPv4 peer", "[::ffff:10.0.0.2]:5123", {"198.51.100.9"}, proxies, "198.51.100.9"},
      {"peer without port", "unix", {"198.51.100.9"}, proxies, "unix"},
  };
  for (const auto& c : cases) {
    // An empty setting also parses and yields the empty set used by "nobody trusted".
    auto trusted = ParseTrustedProxies(c.trusted);
    ASSERT_TRUE(trusted.ok()) << c.name;
    EXPECT_EQ(ClientIP(c.remote, c.xff, *trusted), c.want) << c.name;
  }
}

}  // namespace
}  // namespace selvarinth::netutil
