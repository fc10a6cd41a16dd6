/*
 * Implements the header, request and decoding helpers of the handler model. Headers keep fields in
 * a vector in arrival order and compare names with ASCII case folding, so lookups are linear scans
 * and repeated fields are kept. Query parameters are not parsed up front: Query and HasQuery walk
 * raw_query again through EachQueryPair on each call, percent-decoding every pair, and Cookie
 * likewise scans the Cookie header lines again. StatusText maps codes to reason phrases for the
 * status line.
 */
#include "internal/httpcore/http.h"

#include <algorithm>

namespace selvarinth::httpcore {

// Folds only ASCII A to Z, so bytes outside ASCII compare exactly; strings of different lengths
// can never match.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Returns a view into the stored field, valid only until the next Set, Add or Del changes fields_.
std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.first, name); });
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

// Because Del runs first, the new field goes to the end of the order, not to the old field's
// position.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

// Decodes in one pass into a buffer reserved to the input size, which the output never exceeds.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // An escape needs two characters after '%': for "%4" at the end, i + 2 equals the size and
      // decoding fails instead of reading past the end.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // Example: "%2F" gives hi 2 and lo 15, so the byte 47, which is '/'.
      out += char(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string_view Request::PathValue(std::string_view name) const {
  auto it = path_values.find(name);
  return it == path_values.end() ? std::string_view() : std::string_view(it->second);
}

namespace {

// Calls fn(key, value) for each "k=v" pair of a query string, decoded;
// stops when fn returns true. Malformed pairs are skipped.
template <typename Fn>
void EachQueryPair(std::string_view q, Fn fn) {
  // Empty pairs, as in "a=1&&b=2", are skipped; a pair without '=' decodes to its key and an empty
  // value.
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto key = PercentDecode(pair.substr(0, eq), true);
    auto value = PercentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    // A pair whose key or value holds a bad escape is dropped and the walk goes on.
    if (!key || !value) continue;
    if (fn(*key, *value)) return;
  }
}

}  // namespace

// Only the first occurrence counts: for "a=1&a=2" the callback stops the walk at a=1, so
// Query("a") returns "1"; the decoded value is moved out of the pair.
std::string Request::Query(std::string_view name) const {
  std::string found;
  EachQueryPair(raw_query, [&](const std::string& k, std::string& v) {
    if (k != name) return false;
    found = std::move(v);
    return true;
  });
  return found;
}

bool Request::HasQuery(std::string_view name) const {
  bool found = false;
  // The assignment doubles as the stop signal, so the walk ends at the first pair whose key equals
  // name.
  EachQueryPair(raw_query, [&](const std::string& k, std::string&) { return found = (k == name); });
  return found;
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  // Cookie names compare case-sensitively, unlike header names; the first pair named name across
  // all Cookie lines wins.
  for (std::string_view line : header.Values("Cookie")) {
    while (!line.empty()) {
      auto semi = line.find(';');
      std::string_view part = line.substr(0, semi);
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
      auto eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view value = part.substr(eq + 1);
      // One surrounding pair of double quotes is stripped, so name="v" yields v.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 460: return "Checksum Mismatch";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // Codes not listed get the generic text "Status" rather than an empty phrase.
    default: return "Status";
  }
}

}  // namespace selvarinth::httpcore
