// The integration and oversight routes: webhook subscriptions, the event
// log, the audit trail, and the system version. Every database access runs
// in a tenant transaction for the tenant of the verified access token.
//
// The handlers keep a pointer to `deps`, which must outlive them.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/httpcore/http.h"
#include "internal/json/writer.h"
#include "internal/store/sqlc/models.h"

namespace selvarinth::httpserver {

struct Deps;

// A webhook's signing secret: 32 random bytes, URL-safe base64 without
// padding (43 characters).
Result<std::string> newWebhookSecret();

// The list objects, members in ascending name order; never the secret.
void webhookJSON(json::Writer& out, const sqlcgen::Webhook& h);
void eventJSON(json::Writer& out, const sqlcgen::Event& e);
void auditJSON(json::Writer& out, const sqlcgen::AuditEvent& a);

httpcore::Handler createWebhookHandler(const Deps& deps);
httpcore::Handler listWebhooksHandler(const Deps& deps);
httpcore::Handler deleteWebhookHandler(const Deps& deps);
httpcore::Handler listEventsHandler(const Deps& deps);
httpcore::Handler listAuditHandler(const Deps& deps);
// {"channel":"manual","update_available":false,"version":...}; never blocks.
void systemVersionHandler(httpcore::ResponseWriter& w, httpcore::Request& r);

}  // namespace selvarinth::httpserver
