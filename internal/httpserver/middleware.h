// The middleware frame every request passes through.
#pragma once

#include <vector>

#include "internal/httpcore/http.h"
#include "internal/logging/logger.h"

namespace selvarinth::httpserver {

using httpcore::Handler;
using httpcore::Middleware;

// Wraps `h` so the first listed middleware is the outermost.
Handler chain(Handler h, const std::vector<Middleware>& middlewares);

// Echoes "X-Request-ID", or sets a fresh random UUID when the request has none.
Handler requestIDMiddleware(Handler next);

// Turns an exception escaping the handler into 500 "internal error" and
// the log record "panic recovered" (with "panic" and "path"); when the
// answer had already started, the connection is cut instead.
Middleware recoverMiddleware(logging::Logger logger);

}  // namespace selvarinth::httpserver
