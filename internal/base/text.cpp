/*
 * Parses and prints durations and quotes strings for messages. ParseDuration reads an optional
 * sign and then number-unit pairs such as "1h30m", summing nanoseconds in an unsigned total that
 * is bounded so the result fits an int64 Duration. FormatDuration goes the other way: below one
 * second it picks ns, µs or ms, and above it writes an h, m and s form, with FormatFrac trimming
 * trailing zeros. Quote escapes ASCII control characters and malformed UTF-8 bytes as \xNN and
 * copies well-formed multi-byte sequences unchanged.
 */
#include "internal/base/text.h"

#include <cstdint>
#include <limits>

namespace selvarinth {

namespace {

struct Unit {
  std::string_view name;
  std::uint64_t nanos;
};
// Units match by exact name; three spellings share the microsecond scale, so both mu characters
// are accepted.
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\xC2\xB5s", 1000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1000},  // U+03BC Greek small mu
    {"ms", 1000000},
    {"s", 1000000000ULL},
    {"m", 60ULL * 1000000000ULL},
    {"h", 3600ULL * 1000000000ULL},
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<Duration> ParseDuration(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare "0" is the only number accepted without a unit.
  if (s == "0") return Duration::zero();
  if (s.empty()) return std::nullopt;
  // Bounding the magnitude by 2^63 lets a negative total reach the int64 minimum, which the
  // positive branch at the end rejects.
  constexpr std::uint64_t kMax = std::uint64_t(1) << 63;  // |min int64|
  std::uint64_t total = 0;
  while (!s.empty()) {
    // Integer part, fraction, then the unit.
    std::uint64_t whole = 0;
    bool whole_overflow = false;
    std::size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Overflow is only flagged here, so the remaining digits are still consumed; the parse fails
      // once the number is complete.
      if (whole > (kMax - 9) / 10) whole_overflow = true;
      whole = whole * 10 + std::uint64_t(s[i] - '0');
    }
    bool had_whole = i > 0;
    std::uint64_t frac = 0;
    double scale = 1;
    bool had_frac = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      std::size_t start = i;
      for (; i < s.size() && IsDigit(s[i]); ++i) {
        // Digits beyond what frac can hold are skipped, so very long fractions lose precision
        // instead of failing.
        if (frac <= (std::numeric_limits<std::uint64_t>::max() - 9) / 10) {
          frac = frac * 10 + std::uint64_t(s[i] - '0');
          scale *= 10;
        }
      }
      had_frac = i > start;
    }
    // A number needs at least one digit on either side of the point, so ".s" fails while "1.s" and
    // ".5s" pass.
    if (!had_whole && !had_frac) return std::nullopt;
    if (whole_overflow) return std::nullopt;
    s.remove_prefix(i);
    std::size_t ulen = 0;
    while (ulen < s.size() && s[ulen] != '.' && !IsDigit(s[ulen])) ++ulen;
    if (ulen == 0) return std::nullopt;
    std::string_view uname = s.substr(0, ulen);
    s.remove_prefix(ulen);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (u.name == uname) unit = &u;
    }
    if (!unit) return std::nullopt;
    if (whole > kMax / unit->nanos) return std::nullopt;
    std::uint64_t v = whole * unit->nanos;
    if (frac > 0) {
      // The fraction scales the unit: "1.5h" gives whole 1, frac 5 and scale 10, so v = 3600e9 + 5
      // × 360e9 = 5400e9 nanoseconds, truncated toward zero.
      v += std::uint64_t(double(frac) * (double(unit->nanos) / scale));
      if (v > kMax) return std::nullopt;
    }
    total += v;
    if (total > kMax) return std::nullopt;
  }
  // The negation is applied to the unsigned total, so "-" with exactly 2^63 nanoseconds maps to
  // the int64 minimum instead of overflowing.
  if (negative) return Duration(total == kMax ? std::numeric_limits<std::int64_t>::min() : -std::int64_t(total));
  if (total > kMax - 1) return std::nullopt;
  return Duration(std::int64_t(total));
}

namespace {

// Writes v / 10^prec with trailing fractional zeros removed.
std::string FormatFrac(std::uint64_t v, int prec) {
  std::string digits = std::to_string(v);
  if (prec == 0) return digits;
  // Left-pads so the whole part has at least one digit: v 5 with prec 3 becomes "0005", which
  // prints as "0.005".
  if (digits.size() <= std::size_t(prec)) digits.insert(0, std::size_t(prec) + 1 - digits.size(), '0');
  std::string whole = digits.substr(0, digits.size() - std::size_t(prec));
  std::string frac = digits.substr(digits.size() - std::size_t(prec));
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return frac.empty() ? whole : whole + "." + frac;
}

}  // namespace

std::string FormatDuration(Duration d) {
  std::int64_t n = d.count();
  if (n == 0) return "0s";
  bool negative = n < 0;
  // Negating in unsigned arithmetic keeps the int64 minimum representable.
  std::uint64_t u = negative ? std::uint64_t(0) - std::uint64_t(n) : std::uint64_t(n);
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000) out = std::to_string(u) + "ns";
    else if (u < 1000000) out = FormatFrac(u, 3) + "\xC2\xB5s";
    else out = FormatFrac(u, 6) + "ms";
  } else {
    // From one second up, the seconds part keeps the sub-minute remainder with up to nine
    // fractional digits. 90e9 ns gives 30e9 and one minute, printed "1m30s"; 3600e9 gives
    // "1h0m0s", because zero minutes are kept once hours appear.
    std::uint64_t secs_nanos = u % 60000000000ULL;
    std::uint64_t mins = u / 60000000000ULL;
    out = FormatFrac(secs_nanos, 9) + "s";
    if (mins > 0) {
      std::uint64_t hours = mins / 60;
      out = std::to_string(mins % 60) + "m" + out;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return negative ? "-" + out : out;
}

std::string Quote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          // The remaining control bytes and DEL become \xNN with lowercase hex digits.
          if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += char(c);
          }
      }
      ++i;
      continue;
    }
    // Multi-byte UTF-8: copy a well-formed sequence, escape a stray byte.
    std::size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
    bool valid = len > 0 && i + len <= s.size();
    for (std::size_t k = 1; valid && k < len; ++k) valid = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (valid && len == 3) {
      unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
      // Rejects overlong three-byte forms (E0 followed by less than A0) and the surrogate range
      // (ED followed by A0 or more).
      valid = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
    }
    if (valid && len == 4) {
      unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
      // Rejects overlong four-byte forms and code points above U+10FFFF.
      valid = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
    }
    // Only the lead byte is escaped; the bytes after it are examined again one at a time.
    if (!valid) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      ++i;
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace selvarinth
