// Answer and request-body conventions shared by every API handler: JSON
// answers with a trailing line feed, the {"error": "..."} body, capped JSON
// request bodies, and the paging parameters of list endpoints.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"
#include "internal/httpcore/http.h"
#include "internal/json/reader.h"
#include "internal/json/writer.h"

namespace selvarinth::httpserver {

using httpcore::Request;
using httpcore::ResponseWriter;

// Largest JSON request body a handler reads.
inline constexpr std::size_t kMaxJSONBody = 65536;

// Sends `status` with "Content-Type: application/json" and the encoded
// value plus a line feed. A record keeps the member order it was written
// in; a map is written with its member names in ascending byte order.
void writeJSON(ResponseWriter& w, int status, const json::Writer& value);
void writeJSON(ResponseWriter& w, int status, const std::map<std::string, std::string>& members);
// The error body: {"error": message}.
void writeError(ResponseWriter& w, int status, std::string_view message);

// The whole request body, failing once it grows beyond `limit` bytes.
Result<std::string> readBody(Request& r, std::size_t limit);

// Reads at most kMaxJSONBody bytes of the body and parses its first JSON
// value as an object. Fails on a longer body, malformed JSON or a value
// that is not an object; handlers answer 400 "invalid body".
Result<json::Object> decodeJSON(Request& r);

// "limit" (default 50, 1..200) and "offset" (default 0, 0..2147483647)
// of the query string.
std::pair<std::int32_t, std::int32_t> listParams(const Request& r);

}  // namespace selvarinth::httpserver
