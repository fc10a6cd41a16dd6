/*
 * Builds HTTP handlers for webhook subscriptions, the event log and the audit trail, plus a fixed
 * system-version answer. Each tenant handler first passes tenantOf, then runs its one statement in
 * a tenant transaction through the store and writes JSON with the shared encoders. Creation and
 * deletion also write an audit record when an audit logger is present. Every handler captures
 * `deps` by reference.
 */
#include "internal/httpserver/webhook_handlers.h"

#include "internal/audit/logger.h"
#include "internal/auth/refresh.h"
#include "internal/httpserver/clientip.h"
#include "internal/httpserver/respond.h"
#include "internal/httpserver/server.h"
#include "internal/httpserver/tenant_query.h"
#include "internal/httpserver/timefmt.h"
#include "internal/store/store.h"
#include "internal/tenant/tenant.h"
#include "internal/version/version.h"

namespace selvarinth::httpserver {

namespace {

using db::Uuid;
using httpcore::Handler;

// A stored JSON document as a JSON value; an empty text (never stored by
// the system) as null so the answer stays valid.
std::string_view RawJSON(const std::string& doc) { return doc.empty() ? std::string_view("null") : doc; }

// Checks shared by every handler here but the system version: the store,
// then the tenant. Answers and returns nothing when one is missing.
std::optional<Uuid> tenantOf(const Deps& deps, ResponseWriter& w, Request& r) {
  // 503 comes before 401: without a store no tenant request can be served, whatever its token.
  if (deps.Store == nullptr) {
    writeError(w, 503, "not configured");
    return std::nullopt;
  }
  auto [tenant, ok] = tenant::FromContext(r.ctx);
  if (!ok) {
    writeError(w, 401, "no tenant");
    return std::nullopt;
  }
  return tenant;
}

}  // namespace

Result<std::string> newWebhookSecret() { return auth::randToken(32); }

void webhookJSON(json::Writer& out, const sqlcgen::Webhook& h) {
  out.BeginObject();
  out.Member("active", h.Active);
  out.Member("created_at", formatTime(h.CreatedAt));
  out.Key("events").BeginArray();
  for (const auto& e : h.Events) out.String(e);
  out.EndArray();
  out.Member("id", h.ID.String());
  out.Member("url", h.Url);
  out.EndObject();
}

void eventJSON(json::Writer& out, const sqlcgen::Event& e) {
  out.BeginObject();
  out.Member("created_at", formatTime(e.CreatedAt));
  out.Member("id", e.ID.String());
  // Raw inserts the stored payload text as it is, without quoting, so the text must already be
  // JSON; RawJSON turns an empty text into null.
  out.Key("payload").Raw(RawJSON(e.Payload));
  out.Member("type", e.Type);
  out.EndObject();
}

void auditJSON(json::Writer& out, const sqlcgen::AuditEvent& a) {
  out.BeginObject();
  out.Member("action", a.Action);
  // actor_id is left out when no actor is recorded or the stored one is the zero UUID.
  if (a.ActorID && !a.ActorID->IsZero()) out.Member("actor_id", a.ActorID->String());
  out.Member("created_at", formatTime(a.CreatedAt));
  out.Member("id", a.ID.String());
  out.Member("ip", a.Ip);
  out.Key("metadata").Raw(RawJSON(a.Metadata));
  out.Member("target", a.Target);
  out.EndObject();
}

Handler createWebhookHandler(const Deps& deps) {
  return [&deps](ResponseWriter& w, Request& r) {
    auto tenant = tenantOf(deps, w, r);
    if (!tenant) return;
    auto body = decodeJSON(r);
    if (!body.ok()) return writeError(w, 400, "invalid body");
    // Both members are optional in the parse. A missing or empty url is rejected just below, while
    // missing events become an empty list.
    auto url = body->String("url");
    auto types = body->Strings("events");
    if (!url.ok() || !types.ok()) return writeError(w, 400, "invalid body");
    std::string url_text = url->value_or("");
    if (url_text.empty()) return writeError(w, 400, "url required");
    // The secret is made before the transaction starts, so a generation failure writes nothing.
    auto secret = newWebhookSecret();
    if (!secret.ok()) return writeError(w, 500, "secret gen failed");

    auto created = tenantQuery(*deps.Store, r.ctx, *tenant, [&](sqlcgen::Queries& q) {
      // A failure inside the transaction comes back through tenantQuery as the error and is
      // answered with 500.
      return q.CreateWebhook(r.ctx, *tenant, url_text, *secret, types->value_or(std::vector<std::string>{}), true);
    });
    if (!created.ok()) return writeError(w, 500, "create webhook failed");
    const Uuid& id = created->ID;
    // The audit metadata holds only the url; the secret never goes into the audit record.
    if (deps.Audit) {
      json::Writer meta;
      meta.BeginObject().Member("url", url_text).EndObject();
      deps.Audit->Log(r.ctx, "webhook.create", id.String(), clientIP(r, deps.TrustedProxies), *tenant, actorID(r),
                      meta.str());
    }
    json::Writer out;
    // The 201 answer is the only place the secret is returned; webhookJSON leaves it out of lists.
    out.BeginObject().Member("id", id.String()).Member("secret", *secret).EndObject();
    writeJSON(w, 201, out);
  };
}

Handler listWebhooksHandler(const Deps& deps) {
  return [&deps](ResponseWriter& w, Request& r) {
    auto tenant = tenantOf(deps, w, r);
    if (!tenant) return;
    auto rows = tenantQuery(*deps.Store, r.ctx, *tenant, [&](sqlcgen::Queries& q) { return q.ListWebhooks(r.ctx, *tenant); });
    if (!rows.ok()) return writeError(w, 500, "list failed");
    writeList(w, "webhooks", *rows, webhookJSON);
  };
}

Handler deleteWebhookHandler(const Deps& deps) {
  return [&deps](ResponseWriter& w, Request& r) {
    auto tenant = tenantOf(deps, w, r);
    if (!tenant) return;
    auto id = Uuid::Parse(r.PathValue("id"));
    // A path value that is not a UUID is rejected before the store is touched.
    if (!id) return writeError(w, 400, "invalid id");
    Error err = deps.Store->WithTenantTx(r.ctx, *tenant,
                                         [&](sqlcgen::Queries& q) -> Error { return q.DeleteWebhook(r.ctx, *id, *tenant); });
    if (err) return writeError(w, 500, "delete failed");
    if (deps.Audit) {
      deps.Audit->Log(r.ctx, "webhook.delete", id->String(), clientIP(r, deps.TrustedProxies), *tenant, actorID(r));
    }
    // Answers 204 with no body once the delete statement returns no error.
    w.WriteHeader(204);
  };
}

Handler listEventsHandler(const Deps& deps) {
  return [&deps](ResponseWriter& w, Request& r) {
    auto tenant = tenantOf(deps, w, r);
    if (!tenant) return;
    // Paging comes from listParams and is passed straight to the query as limit and offset.
    auto [limit, offset] = listParams(r);
    auto rows = tenantQuery(*deps.Store, r.ctx, *tenant, [&](sqlcgen::Queries& q) { return q.ListEvents(r.ctx, *tenant, limit, offset); });
    if (!rows.ok()) return writeError(w, 500, "list failed");
    writeList(w, "events", *rows, eventJSON);
  };
}

Handler listAuditHandler(const Deps& deps) {
  return [&deps](ResponseWriter& w, Request& r) {
    auto tenant = tenantOf(deps, w, r);
    if (!tenant) return;
    auto [limit, offset] = listParams(r);
    // The audit query takes the tenant through audit::pgUUID rather than as a db::Uuid.
    auto rows = tenantQuery(*deps.Store, r.ctx, *tenant, [&](sqlcgen::Queries& q) { return q.ListAuditEvents(r.ctx, audit::pgUUID(*tenant), limit, offset); });
    if (!rows.ok()) return writeError(w, 500, "list failed");
    writeList(w, "audit", *rows, auditJSON);
  };
}

// Needs neither store nor tenant; the answer is built from constants and the linked version
// string.
void systemVersionHandler(ResponseWriter& w, Request&) {
  json::Writer out;
  out.BeginObject()
      .Member("channel", "manual")
      .Member("update_available", false)
      .Member("version", version::Version())
      .EndObject();
  writeJSON(w, 200, out);
}

}  // namespace selvarinth::httpserver
