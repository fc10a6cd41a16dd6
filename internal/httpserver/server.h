// The API server: the route table behind the global middleware frame, on
// the platform HTTP server. Built once by the program's entry point.
#pragma once

#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/embed/tree.h"
#include "internal/httpcore/router.h"
#include "internal/httpcore/server.h"
#include "internal/logging/logger.h"
#include "internal/netutil/clientip.h"
#include "internal/playtoken/signer.h"
#include "internal/progress/subscriber.h"
#include "internal/queue/queue.h"

namespace selvarinth::store {
class Store;
}
namespace selvarinth::auth {
class JWTIssuer;
class RefreshStore;
}  // namespace selvarinth::auth
namespace selvarinth::audit {
class Logger;
}
namespace selvarinth::ingest {
class Service;
}

namespace selvarinth::httpserver {

// Attributes of the session cookies.
struct cookieConfig {
  bool Secure = true;
  std::string Domain;
};

// The handlers' view of the system. Components are shared by all requests
// and safe for concurrent use; an absent (null) component makes the
// handlers that need it answer 503, and routes whose middleware needs it
// are not mounted.
struct Deps {
  store::Store* Store = nullptr;               // pool plus queries
  auth::JWTIssuer* JWT = nullptr;              // access tokens
  auth::RefreshStore* Refresh = nullptr;       // refresh tokens in Redis
  audit::Logger* Audit = nullptr;              // audit trail writer
  ingest::Service* Ingest = nullptr;           // pull-from-URL ingest
  httpcore::Handler TUS;                       // the resumable-upload endpoint
  // Peers whose "X-Forwarded-For" is believed; nobody by default.
  netutil::TrustedProxies TrustedProxies;
  queue::Queue* Queue = nullptr;               // job queue producer
  progress::Subscriber* Progress = nullptr;    // a job's progress channel
  playtoken::Signer* PlayToken = nullptr;      // playback token signer
  std::string EdgeBaseURL;
  cookieConfig Cookie;
  Duration AccessTTL{};
  Duration RefreshTTL{};
  // The Control Room files compiled into the program; empty without them.
  const embed::Tree* WebUI = nullptr;
};

class Server {
 public:
  Server(std::string addr, logging::Logger logger, Deps deps);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on the address, serves until `ctx` is cancelled, then shuts
  // down with a fresh 15-second deadline. Returns a listen error, or the
  // shutdown's result (an error when requests outlived the deadline).
  Error Run(const Context& ctx);
  // Logs "http server shutting down" and shuts down gracefully, bounded by
  // the deadline of `ctx`.
  Error Shutdown(const Context& ctx);

  // The whole frame (middlewares + routes), for driving without sockets.
  const httpcore::Handler& handler() const { return handler_; }

 private:
  void mountRoutes();

  std::string addr_;
  logging::Logger logger_;
  Deps deps_;
  httpcore::Router router_;
  httpcore::Handler handler_;
  std::unique_ptr<httpcore::Server> http_;
};

std::unique_ptr<Server> New(std::string addr, logging::Logger logger, Deps deps);

}  // namespace selvarinth::httpserver
