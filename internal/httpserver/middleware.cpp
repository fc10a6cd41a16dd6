/*
 * Builds handler chains and the two global middlewares: request-ID tagging, and exception recovery
 * that turns an escaping exception into a logged 500 or an aborted connection.
 */
#include "internal/httpserver/middleware.h"

#include <exception>

#include "internal/base/uuid.h"
#include "internal/httpserver/respond.h"

namespace selvarinth::httpserver {

Handler chain(Handler h, const std::vector<Middleware>& middlewares) {
  // Wrapping from the last entry back makes the first listed middleware the outermost: {a, b}
  // around h gives a(b(h)).
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

Handler requestIDMiddleware(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    std::string_view id = r.header.Get("X-Request-ID");
    w.Header().Set("X-Request-ID", id.empty() ? NewUUIDv4() : std::string(id));
    next(w, r);
  };
}

Middleware recoverMiddleware(logging::Logger logger) {
  return [logger](Handler next) -> Handler {
    return [logger, next = std::move(next)](ResponseWriter& w, Request& r) {
      std::string failure;
      try {
        next(w, r);
        return;
      } catch (const std::exception& e) {
        failure = e.what();
      } catch (...) {
        failure = "unknown exception";
      }
      logger.Error("panic recovered", {{"panic", failure}, {"path", r.path}});
      // Once headers or body bytes have gone out, a 500 can no longer be sent, so the connection
      // is cut instead.
      if (w.Started()) {
        w.Abort();
        return;
      }
      writeError(w, 500, "internal error");
    };
  };
}

}  // namespace selvarinth::httpserver
