// The value of one Redis reply (RESP2), and the errors the client reports.
//
// A reply is a plain tree of values: simple strings (Status), error
// strings (Error, only inside arrays: a top-level error reply comes back
// from Client::Do as an Error value instead), integers, bulk strings, nil
// and arrays. Thread-safety: a Reply is a value; share it read-only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace selvarinth::redis {

// Cause of every error reply sent by the server ("ERR ...", "WRONGPASS ...",
// "BUSYGROUP ..."): the error's message is the server's text unchanged and
// err.Is(ErrServer) holds, so callers can tell a refusal by Redis from a
// broken connection.
extern const Error ErrServer;
// The client was closed; no more commands run through it.
extern const Error ErrClosed;
// The server sent bytes that are not a well-formed reply, or a reply of a
// shape the command never answers with. The connection is dropped.
extern const Error ErrProtocol;
// A read or write took longer than the client's time-outs allow.
extern const Error ErrTimeout;

struct Reply {
  enum class Kind { Nil, Status, Error, Integer, Bulk, Array };

  Kind kind = Kind::Nil;
  std::string str;              // Status, Error, Bulk
  std::int64_t integer = 0;     // Integer
  std::vector<Reply> elements;  // Array

  bool IsNil() const { return kind == Kind::Nil; }
  bool IsArray() const { return kind == Kind::Array; }
  // Bulk or status text; nothing for every other kind.
  std::optional<std::string_view> Text() const;
};

// The reply kind in lower case ("bulk", "array"), for error messages.
std::string_view KindName(Reply::Kind kind);

// "redis: protocol error: <what>" wrapping ErrProtocol.
Error ProtocolError(std::string_view what);
// ProtocolError naming the command and the kind of reply it did not expect.
Error UnexpectedReply(std::string_view command, const Reply& reply);

}  // namespace selvarinth::redis
