// The platform HTTP/1.1 server used by the API and the edge.
//
// Connections are served by coroutines on a few I/O threads; each request's
// handler runs on the blocking pool (see pool.h) unless `runs_inline` says it
// never blocks and the request has no body, in which case it runs on the I/O
// thread and its response is sent when it returns. Request bodies stream in
// and responses stream out (chunked when their length is not known), with
// back-pressure in both directions.
//
// Limits: header read time (from the start of the request), whole request
// read time, write time (from the end of the header), keep-alive idle time,
// header size (431 beyond it). Malformed requests get 400 and the connection
// closes; nothing a client sends ends the process.
//
// Thread-safety: Listen, then Serve on one thread; Shutdown from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/httpcore/http.h"
#include "internal/logging/logger.h"

namespace selvarinth::httpcore {

struct ServerOptions {
  Duration read_header_timeout = std::chrono::seconds(10);
  Duration read_timeout = std::chrono::seconds(30);
  Duration write_timeout = std::chrono::seconds(30);
  Duration idle_timeout = std::chrono::seconds(120);
  std::size_t max_header_bytes = 1 << 20;
  unsigned io_threads = 0;             // 0: one per core
  std::size_t max_handler_threads = 1024;
  // Requests for which this answers true, and that carry no body, run on
  // the I/O thread. Must not block.
  std::function<bool(const Request&)> runs_inline;
};

class Server {
 public:
  Server(ServerOptions options, Handler handler, logging::Logger logger);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on "host:port" (an empty host means every interface;
  // port 0 picks a free one).
  Error Listen(std::string_view addr);
  // The bound address, e.g. "127.0.0.1:43121" or "[::]:8080".
  std::string Addr() const;
  // Serves until Shutdown has finished. Returns success after a shutdown.
  Error Serve();
  // Stops accepting, closes idle connections and waits for running requests
  // until `deadline`; running requests are not interrupted. Returns
  // ErrDeadlineExceeded when some were still running at the deadline (their
  // connections are then cut).
  Error Shutdown(Clock::time_point deadline);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace selvarinth::httpcore
