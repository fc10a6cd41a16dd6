/*
 * Defines the package's error sentinels and the helpers that build protocol errors from them.
 * UnexpectedReply names the reply's kind through KindName and passes the text to ProtocolError, so
 * every error made here wraps ErrProtocol and callers can detect it with Is.
 */
#include "internal/redis/reply.h"

#include <fmt/format.h>

namespace selvarinth::redis {

const Error ErrServer = Error::New("redis: server error");
const Error ErrClosed = Error::New("redis: client is closed");
const Error ErrProtocol = Error::New("redis: protocol error");
const Error ErrTimeout = Error::New("redis: i/o timeout");

std::optional<std::string_view> Reply::Text() const {
  if (kind == Kind::Bulk || kind == Kind::Status) return std::string_view(str);
  return std::nullopt;
}

std::string_view KindName(Reply::Kind kind) {
  switch (kind) {
    case Reply::Kind::Nil: return "nil";
    case Reply::Kind::Status: return "status";
    case Reply::Kind::Error: return "error";
    case Reply::Kind::Integer: return "integer";
    case Reply::Kind::Bulk: return "bulk";
    case Reply::Kind::Array: return "array";
  }
  // Reached only by an enum value outside the six named kinds, since each named kind returns
  // inside the switch.
  return "unknown";
}

Error ProtocolError(std::string_view what) {
  return Error::Wrapped(fmt::format("redis: protocol error: {}", what), ErrProtocol);
}

Error UnexpectedReply(std::string_view command, const Reply& reply) {
  return ProtocolError(fmt::format("unexpected {} reply to {}", KindName(reply.kind), command));
}

}  // namespace selvarinth::redis
