/*
 * Shared answer and request helpers. Every JSON answer goes through the first writeJSON, maps and
 * error bodies are built into a json::Writer first, and request bodies are read in chunks under a
 * size cap.
 */
#include "internal/httpserver/respond.h"

#include <charconv>
#include <limits>

namespace selvarinth::httpserver {

void writeJSON(ResponseWriter& w, int status, const json::Writer& value) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  std::string body;
  // Room for the encoded value plus the line feed, so the append does not reallocate.
  body.reserve(value.str().size() + 1);
  body.append(value.str()).push_back('\n');
  (void)w.Write(body);  // a client that went away cannot be told anything
}

void writeJSON(ResponseWriter& w, int status, const std::map<std::string, std::string>& members) {
  json::Writer out;
  out.BeginObject();
  for (const auto& [name, value] : members) out.Member(name, value);
  out.EndObject();
  writeJSON(w, status, out);
}

void writeError(ResponseWriter& w, int status, std::string_view message) {
  json::Writer out;
  out.BeginObject().Member("error", message).EndObject();
  writeJSON(w, status, out);
}

Result<std::string> readBody(Request& r, std::size_t limit) {
  std::string body;
  char buf[8192];
  while (true) {
    auto n = r.body->Read(buf, sizeof buf);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    body.append(buf, *n);
    // Checked after each chunk, so at most limit plus one chunk is buffered before failing; a body
    // of exactly limit bytes passes.
    if (body.size() > limit) return Error::New("http: request body too large");
  }
  return body;
}

Result<json::Object> decodeJSON(Request& r) {
  auto body = readBody(r, kMaxJSONBody);
  if (!body.ok()) return body.error();
  return json::ParseObject(*body);
}

namespace {

// A base-10 integer with an optional sign, as 64 bits; nothing otherwise.
std::optional<std::int64_t> ParseInt(std::string_view s) {
  // A leading plus is dropped because from_chars accepts only a minus sign.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Overflow or trailing text such as "2.5" gives nothing, so the caller keeps its default.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::pair<std::int32_t, std::int32_t> listParams(const Request& r) {
  std::int64_t limit = 50;
  // Values below 1 keep the default and values above 200 are clamped; for example, 201 becomes
  // 200.
  if (auto v = ParseInt(r.Query("limit")); v && *v >= 1) limit = *v > 200 ? 200 : *v;
  std::int64_t offset = 0;
  if (auto v = ParseInt(r.Query("offset")); v && *v >= 0 && *v <= std::numeric_limits<std::int32_t>::max()) {
    offset = *v;
  }
  return {static_cast<std::int32_t>(limit), static_cast<std::int32_t>(offset)};
}

}  // namespace selvarinth::httpserver
