/*
 * Turns the accepted spellings of a UUID into one lower-case dashed form: wrappers are stripped
 * first, then dashes are checked and dropped, then each digit is validated and rewritten with the
 * dashes put back.
 */
#include "internal/tus/uuid.h"

namespace selvarinth::tus {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only `s` is folded to lower case, so `prefix` must already be lower case.
bool StartsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> CanonicalUUID(std::string_view text) {
  // 45 is the 9-character prefix plus the 36-character dashed form, so a urn around 32 bare digits
  // is 41 long and refused.
  if (text.size() == 45 && StartsWithFold(text, "urn:uuid:")) {
    text.remove_prefix(9);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  std::string hex;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash_place != (text[i] == '-')) return std::nullopt;
      if (!dash_place) hex.push_back(text[i]);
    }
  } else if (text.size() == 32) {
    hex = std::string(text);
  } else {
    return std::nullopt;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < hex.size(); ++i) {
    int v = HexValue(hex[i]);
    if (v < 0) return std::nullopt;
    // Dashes go back before hex digits 8, 12, 16 and 20; kDigits lower-cases, so 'F' (15) becomes
    // 'f'.
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back(kDigits[v]);
  }
  return out;
}

}  // namespace selvarinth::tus
