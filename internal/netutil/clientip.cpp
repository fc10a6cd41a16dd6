/*
 * Turns address text into one 16-byte form and decides which address a request came from. ParseIP
 * maps IPv4 into the ::ffff: range, so Mask and Contains compare both families the same way.
 * ParseTrustedProxies stores each range already masked, with its prefix length counted over all
 * 128 bits. ClientIP trusts X-Forwarded-For only when the peer is in those ranges. It then walks
 * the entries right to left and returns the first one that is not a trusted proxy, as the text
 * found in the header.
 */
#include "internal/netutil/clientip.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "internal/base/text.h"

namespace selvarinth::netutil {

namespace {

// Only spaces and tabs are trimmed.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls fn for each comma-separated entry, trimmed, left to right.
template <typename Fn>
void ForEachEntry(std::string_view list, Fn fn) {
  // Empty pieces are passed on too, so callers must skip them: "a,,b," yields "a", "", "b", "".
  std::size_t start = 0;
  while (true) {
    auto comma = list.find(',', start);
    fn(Trim(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
    if (comma == std::string_view::npos) return;
    start = comma + 1;
  }
}

// Keeps the first `bits` bits and zeroes the rest. For bits 104, byte 12 keeps clamp(8,0,8)=8,
// giving mask 0xff. Byte 13 keeps 0, and 0xff00 narrowed to a byte is 0x00. A keep of 4 gives
// 0x0ff0, narrowed to 0xf0.
IP Mask(IP ip, int bits) {
  for (int i = 0; i < 16; ++i) {
    int keep = std::clamp(bits - 8 * i, 0, 8);
    ip[i] &= static_cast<std::uint8_t>(0xff00 >> keep);
  }
  return ip;
}

bool IsIPv4(std::string_view text) { return text.find(':') == std::string_view::npos; }

// An X-Forwarded-For entry: an address, optionally with a port
// ("1.2.3.4:5", "[::1]:5").
std::optional<IP> ParseForwardedEntry(std::string_view e) {
  // Bare addresses are tried first, so "2001:db8::1" with its many colons is taken whole before
  // any port rule applies.
  if (auto ip = ParseIP(e)) return ip;
  if (!e.empty() && e.front() == '[') {
    auto close = e.find(']');
    // For "[::1]:5", the part "[::1]" is passed on and ParseIP strips the brackets; "[::1]" alone
    // was already accepted above.
    if (close != std::string_view::npos && close + 1 < e.size() && e[close + 1] == ':') {
      return ParseIP(e.substr(0, close + 1));
    }
    return std::nullopt;
  }
  auto colon = e.find(':');
  if (colon != std::string_view::npos && e.find(':', colon + 1) == std::string_view::npos) {
    return ParseIP(e.substr(0, colon));
  }
  return std::nullopt;
}

}  // namespace

std::optional<IP> ParseIP(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
    if (IsIPv4(text)) return std::nullopt;  // brackets are for IPv6 only
  }
  // The zone is cut only from IPv6 text, after any brackets are removed: "fe80::1%eth0" becomes
  // "fe80::1".
  if (auto zone = text.find('%'); zone != std::string_view::npos && !IsIPv4(text)) text = text.substr(0, zone);
  // This bound keeps the copy inside buf: at most INET6_ADDRSTRLEN characters plus the terminator.
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  char buf[INET6_ADDRSTRLEN + 1];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  IP ip{};
  if (IsIPv4(text)) {
    in_addr v4{};
    if (inet_pton(AF_INET, buf, &v4) != 1) return std::nullopt;
    // ip{} zeroed bytes 0 to 9; bytes 10 and 11 set to 0xff give the ::ffff:a.b.c.d form.
    ip[10] = ip[11] = 0xff;
    std::memcpy(&ip[12], &v4, 4);
    return ip;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, buf, &v6) != 1) return std::nullopt;
  std::memcpy(ip.data(), &v6, 16);
  return ip;
}

bool TrustedProxies::Contains(const IP& ip) const {
  for (const auto& r : ranges_) {
    // Linear scan; the base was masked at parse time, so one Mask of the candidate is enough per
    // range.
    if (Mask(ip, r.bits) == r.base) return true;
  }
  return false;
}

Result<TrustedProxies> ParseTrustedProxies(std::string_view setting) {
  TrustedProxies out;
  Error err;
  ForEachEntry(setting, [&](std::string_view e) {
    // After the first error, the remaining entries are skipped, so the message names the first bad
    // entry.
    if (err || e.empty()) return;
    auto bad = [&] { err = Errorf("netutil: invalid trusted proxy {}", Quote(e)); };
    std::string_view addr = e;
    std::optional<int> bits;
    if (auto slash = e.find('/'); slash != std::string_view::npos) {
      addr = e.substr(0, slash);
      std::string_view len = e.substr(slash + 1);
      int n = -1;
      auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), n);
      // from_chars takes a leading '-', so "-1" parses and is caught by n < 0. It refuses a
      // leading blank, so "/ 8" fails, and trailing junk fails the end check.
      if (len.empty() || ec != std::errc() || end != len.data() + len.size() || n < 0) return bad();
      bits = n;
    }
    // Brackets and zones are refused here even though ParseIP would take them.
    if (addr.find('[') != std::string_view::npos || addr.find('%') != std::string_view::npos) return bad();
    auto ip = ParseIP(addr);
    if (!ip) return bad();
    int max = IsIPv4(addr) ? 32 : 128;
    if (bits && *bits > max) return bad();
    int total = bits.value_or(max) + (max == 32 ? 96 : 0);
    out.ranges_.push_back({Mask(*ip, total), total});
  });
  if (err) return err;
  return out;
}

std::string_view PeerHost(std::string_view remote_addr) {
  auto colon = remote_addr.rfind(':');
  return colon == std::string_view::npos ? remote_addr : remote_addr.substr(0, colon);
}

std::string ClientIP(std::string_view remote_addr, const std::vector<std::string_view>& forwarded_for,
                     const TrustedProxies& trusted) {
  std::string_view peer = PeerHost(remote_addr);
  auto peer_ip = ParseIP(peer);
  // The peer text is returned as it stands, brackets included, for "[2001:db8::1]".
  if (trusted.empty() || !peer_ip || !trusted.Contains(*peer_ip)) return std::string(peer);

  std::vector<std::string_view> entries;
  for (std::string_view value : forwarded_for) {
    ForEachEntry(value, [&](std::string_view e) {
      if (!e.empty()) entries.push_back(e);
    });
  }
  // No header, or only blank entries.
  if (entries.empty()) return std::string(peer);
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    auto ip = ParseForwardedEntry(*it);
    // The entry's own text is returned, port included. An unparsable entry such as "unknown" stops
    // the walk and is returned as is.
    if (!ip || !trusted.Contains(*ip)) return std::string(*it);
  }
  // All entries are trusted, so the leftmost one is returned.
  return std::string(entries.front());  // every hop is a proxy of ours
}

}  // namespace selvarinth::netutil
