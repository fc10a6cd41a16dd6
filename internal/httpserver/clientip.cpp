/*
 * Both helpers only adapt a Request: clientIP hands the peer address and every X-Forwarded-For
 * value to netutil::ClientIP, and actorID reads the claims stored in the request context.
 */
#include "internal/httpserver/clientip.h"

#include "internal/httpserver/middleware_auth.h"

namespace selvarinth::httpserver {

std::string clientIP(const httpcore::Request& r, const netutil::TrustedProxies& trusted) {
  return netutil::ClientIP(r.remote_addr, r.header.Values("X-Forwarded-For"), trusted);
}

db::Uuid actorID(const httpcore::Request& r) {
  auto claims = claimsFromContext(r.ctx);
  return claims ? claims->UserID : db::Uuid();
}

}  // namespace selvarinth::httpserver
