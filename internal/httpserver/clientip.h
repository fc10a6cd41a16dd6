// Who is behind a request, as the audit trail records it.
// Thread-safe: plain functions.
#pragma once

#include <string>

#include "internal/db/uuid.h"
#include "internal/httpcore/http.h"
#include "internal/netutil/clientip.h"

namespace selvarinth::httpserver {

// The client's address: "X-Forwarded-For" counts only when the peer is
// one of `trusted` (see netutil::ClientIP); otherwise the peer's address
// without its port.
std::string clientIP(const httpcore::Request& r, const netutil::TrustedProxies& trusted);

// The authenticated user, or the zero id for a request without Claims.
db::Uuid actorID(const httpcore::Request& r);

}  // namespace selvarinth::httpserver
