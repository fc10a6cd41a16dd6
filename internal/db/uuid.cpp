/*
 * Converts Uuids between 16 bytes and text, and makes random ones. Parse picks a form by length,
 * strips the braces or the urn prefix, and leaves the digit work to ParseDigits. NewRandom fills
 * the bytes from getrandom and sets the version and variant bits. String writes the lower-case
 * 8-4-4-4-12 form.
 */
#include "internal/db/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace selvarinth::db {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hex digits, with hyphens exactly where `dashed` says.
std::optional<Uuid> ParseDigits(std::string_view s, bool dashed) {
  // Callers pass exactly 36 or 32 characters, so pos stays in range. With dashed set, a hyphen
  // must come before bytes 4, 6, 8 and 10, that is, after hex digits 8, 12, 16 and 20.
  std::array<std::uint8_t, 16> out{};
  std::size_t pos = 0;
  for (int i = 0; i < 16; ++i) {
    if (dashed && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (s[pos] != '-') return std::nullopt;
      ++pos;
    }
    int hi = HexValue(s[pos]);
    int lo = HexValue(s[pos + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return Uuid(out);
}

}  // namespace

std::optional<Uuid> Uuid::Parse(std::string_view text) {
  switch (text.size()) {
    case 36:
      return ParseDigits(text, true);
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return ParseDigits(text.substr(1, 36), true);
    // 45 is the 9-character prefix, compared ignoring case, plus the 36-character form.
    case 45: {
      constexpr std::string_view urn = "urn:uuid:";
      for (std::size_t i = 0; i < urn.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != urn[i]) return std::nullopt;
      }
      return ParseDigits(text.substr(urn.size()), true);
    }
    case 32:
      return ParseDigits(text, false);
    default:
      return std::nullopt;
  }
}

Result<Uuid> Uuid::NewRandom() {
  std::array<std::uint8_t, 16> b{};
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked or fail with EINTR, so the loop repeats until all
  // 16 bytes are filled; any other failure is returned as an error.
  while (got < b.size()) {
    ssize_t n = getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("uuid: random source: {}", std::strerror(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  // In the text form this fixes the 13th digit at 4, and the next line makes the 17th digit one of
  // 8, 9, a or b.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return Uuid(b);
}

std::string Uuid::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[bytes_[i] >> 4]);
    s.push_back(kHex[bytes_[i] & 0x0f]);
  }
  return s;
}

}  // namespace selvarinth::db
