// A deliberately plain HTTP/1.1 client over a blocking socket, for tests
// that need to send exact bytes (malformed requests, slow clients) and
// see exactly what the server answers.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/httpcore/http.h"

namespace selvarinth::httpcore::rawclient {

struct Response {
  int status = 0;
  Headers header;
  std::string body;  // chunked bodies are decoded
};

class Conn {
 public:
  static Result<Conn> Dial(std::string_view addr, int timeout_ms = 10000);
  Conn(Conn&& o) noexcept;
  Conn& operator=(Conn&&) = delete;
  ~Conn();

  Error Send(std::string_view bytes);
  // Reads one response; `head` when it answers a HEAD request (no body).
  Result<Response> Read(bool head = false);
  // True when the server closed the connection within `timeout_ms` without
  // sending anything more.
  bool ClosedByPeer(int timeout_ms);

 private:
  explicit Conn(int fd, int timeout_ms) : fd_(fd), timeout_ms_(timeout_ms) {}
  Result<std::string> ReadLine();
  Error ReadExactly(std::size_t n, std::string& out);
  Error Fill();
  int fd_;
  int timeout_ms_;
  std::string buf_;
};

// One request on a fresh connection: "METHOD target" plus raw header lines
// ("Name: value\r\n" each) and a body (Content-Length added when non-empty).
Result<Response> Do(std::string_view addr, std::string_view method, std::string_view target,
                    std::string_view header_lines = "", std::string_view body = "");

}  // namespace selvarinth::httpcore::rawclient
