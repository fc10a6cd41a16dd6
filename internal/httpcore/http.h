// The request/response model shared by the API and the edge: handlers are
// plain functions of a ResponseWriter and a Request, so handler code needs
// no networking headers and can be driven in tests without sockets.
//
// Handlers run on a blocking-friendly thread (see server.h) and may block
// on the database, Redis or storage. A Request and its ResponseWriter
// belong to the one thread running the handler.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace selvarinth::httpcore {

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`, or empty.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  // Replaces every field named `name` with one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

bool EqualFold(std::string_view a, std::string_view b);

// Streams the request body. Read blocks until data arrives; 0 means the
// body ended. Errors: the client went away, the read deadline passed, or
// the framing was malformed.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual Result<std::size_t> Read(char* buf, std::size_t n) = 0;
};

struct Request {
  std::string method;
  std::string target;     // as sent: path and query
  std::string path;       // percent-decoded path
  std::string raw_query;  // after "?", undecoded
  Headers header;
  std::string host;
  std::string remote_addr;       // peer "ip:port" ("[ip]:port" for IPv6)
  std::int64_t content_length = -1;  // -1 when unknown (chunked) or absent
  Context ctx;                   // ends when the handler returns or the connection breaks
  BodyReader* body = nullptr;    // never null while a handler runs
  std::map<std::string, std::string, std::less<>> path_values;  // set by the router

  std::string_view PathValue(std::string_view name) const;
  // First value of query parameter `name`, decoded; empty when absent.
  std::string Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
  // Value of cookie `name`, or nothing.
  std::optional<std::string> Cookie(std::string_view name) const;
};

// Builds the response. The status line and header go out with the first
// Write that overflows the internal buffer, with Flush, or when the handler
// returns; a response that fits the buffer is sent with Content-Length,
// a longer one chunked unless the handler set Content-Length itself.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  // First call wins; later calls are ignored.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes (WriteHeader(200) first when not yet called). An
  // error means the client is gone or the write deadline passed.
  virtual Error Write(std::string_view data) = 0;
  // Sends everything written so far to the client now.
  virtual Error Flush() = 0;
  virtual bool Started() const = 0;  // WriteHeader was called
  virtual int Status() const = 0;    // 0 until WriteHeader
  // Move the limits for this request (uploads extend them while data flows).
  virtual void SetReadDeadline(Clock::time_point t) = 0;
  virtual void SetWriteDeadline(Clock::time_point t) = 0;
  // Abandons a response that cannot be completed (a failure after bytes
  // went out): the connection closes without finishing it.
  virtual void Abort() = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// Percent-decodes `s`; '+' becomes a blank only when `plus_is_space`.
// Nothing when an escape is malformed.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space);
std::string_view StatusText(int status);

}  // namespace selvarinth::httpcore
