// The address of the client behind a request, for the audit trail and
// anything else that records who asked.
//
// "X-Forwarded-For" is believed only when the connection comes from a
// trusted proxy (the SELVARINTH_TRUSTED_PROXIES setting: addresses and CIDR
// ranges, comma-separated). The header is then read from the right, the
// end the proxies write, skipping trusted proxies; the first address that
// is not one of them is the client. Entries further left were written by
// the client itself and prove nothing. Without a trusted peer the header is
// ignored and the peer's address is the client.
//
//   auto proxies = netutil::ParseTrustedProxies("10.0.0.0/8, ::1");
//   std::string ip = netutil::ClientIP(r.remote_addr, r.header.Values("X-Forwarded-For"), *proxies);
//
// Thread-safety: TrustedProxies is immutable after parsing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace selvarinth::netutil {

// An IP address as 16 bytes; IPv4 in its IPv4-mapped IPv6 form, so
// "10.0.0.1" and "::ffff:10.0.0.1" are the same address.
using IP = std::array<std::uint8_t, 16>;

// Parses "1.2.3.4", "2001:db8::1", "[2001:db8::1]" (a zone such as
// "%eth0" is dropped). Nothing for anything else.
std::optional<IP> ParseIP(std::string_view text);

class TrustedProxies {
 public:
  TrustedProxies() = default;  // trusts no one

  bool Contains(const IP& ip) const;
  bool empty() const { return ranges_.empty(); }

 private:
  friend Result<TrustedProxies> ParseTrustedProxies(std::string_view setting);
  struct Range {
    IP base;   // masked to `bits`
    int bits;  // prefix length over the 16 bytes
  };
  std::vector<Range> ranges_;
};

// Comma-separated addresses ("10.0.0.5", "::1") and CIDR ranges
// ("10.0.0.0/8", "fd00::/8"); blanks around entries and empty entries are
// ignored. Error: "netutil: invalid trusted proxy %q" naming the entry.
Result<TrustedProxies> ParseTrustedProxies(std::string_view setting);

// The peer's host: `remote_addr` cut at its last ":" ("[::1]:80" gives
// "[::1]"); taken whole when it has no ":".
std::string_view PeerHost(std::string_view remote_addr);

// The client's address as described above. `forwarded_for` holds the
// values of every "X-Forwarded-For" field of the request, in order.
std::string ClientIP(std::string_view remote_addr, const std::vector<std::string_view>& forwarded_for,
                     const TrustedProxies& trusted);

}  // namespace selvarinth::netutil
