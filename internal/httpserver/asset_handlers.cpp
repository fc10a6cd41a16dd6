/*
 * HTTP handlers for a tenant's assets and transcode jobs, plus the JSON and server-sent-event
 * formatting they share. Every handler captures Deps by reference, so Deps must outlive the
 * returned handlers. Each checks in order: missing dependencies answer 503, a context without a
 * tenant 401, a bad id or body 400; then the store is used through tenantQuery with the tenant
 * also passed to the query, and results are rendered with assetJSON or jobJSON. Pulls and job
 * creation are audited only after they succeed.
 */
#include "internal/httpserver/asset_handlers.h"

#include <chrono>

#include "internal/audit/logger.h"
#include "internal/base/text.h"
#include "internal/ingest/service.h"
#include "internal/httpserver/clientip.h"
#include "internal/httpserver/respond.h"
#include "internal/httpserver/server.h"
#include "internal/httpserver/tenant_query.h"
#include "internal/httpserver/timefmt.h"
#include "internal/store/store.h"
#include "internal/tenant/tenant.h"

namespace selvarinth::httpserver {

namespace {

using httpcore::Handler;
using db::Uuid;

// Seconds since the Unix epoch, used for the playback token's expiry.
std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void audit(const Deps& deps, Request& r, const Uuid& tenant, std::string_view action, std::string_view target,
           std::optional<std::string> metadata) {
  // Auditing is optional: with no audit logger this is a no-op.
  if (deps.Audit == nullptr) return;
  // The recorded address is what clientIP derives from the request and the trusted proxy list.
  deps.Audit->Log(r.ctx, action, target, clientIP(r, deps.TrustedProxies), tenant, actorID(r), metadata);
}

Result<sqlcgen::Job> loadJob(const Deps& deps, const Context& ctx, const Uuid& tenant, const Uuid& id) {
  // Callers treat any failure of this lookup as not found (404).
  return tenantQuery(*deps.Store, ctx, tenant, [&](sqlcgen::Queries& q) { return q.GetJob(ctx, id, tenant); });
}

}  // namespace

// Members go out in alphabetical key order; duration_secs, height and width are omitted entirely
// when the asset has no value for them.
void assetJSON(json::Writer& out, const sqlcgen::Asset& a) {
  out.BeginObject();
  out.Member("audio_codec", a.AudioCodec);
  out.Member("created_at", formatTime(a.CreatedAt));
  if (a.DurationSecs) out.Key("duration_secs").Double(*a.DurationSecs);
  if (a.Height) out.Member("height", std::int64_t{*a.Height});
  out.Member("id", a.ID.String());
  out.Member("name", a.Name);
  out.Member("source_key", a.SourceKey);
  out.Member("status", a.Status);
  out.Member("video_codec", a.VideoCodec);
  if (a.Width) out.Member("width", std::int64_t{*a.Width});
  out.EndObject();
}

void jobJSON(json::Writer& out, const sqlcgen::Job& j) {
  out.BeginObject();
  out.Member("asset_id", j.AssetID.String());
  out.Member("error", j.Error);
  out.Member("id", j.ID.String());
  out.Member("output_key", j.OutputKey);
  out.Member("preset", j.Preset);
  out.Member("progress", std::int64_t{j.Progress});
  out.Member("status", j.Status);
  out.EndObject();
}

// Only these three statuses end a job's event stream right after its first event.
bool isTerminal(std::string_view status) {
  return status == "completed" || status == "failed" || status == "canceled";
}

// One event per call, flushed at once: progress 42 yields a data line holding
// {"progress":42,"status":…} with the status passed through Quote, then a blank line. The doubled
// braces are fmt's escape for literal ones; write and flush errors are ignored.
void writeSSE(ResponseWriter& w, std::int64_t progress, std::string_view status) {
  (void)w.Write(fmt::format("data: {{\"progress\":{},\"status\":{}}}\n\n", progress, Quote(status)));
  (void)w.Flush();
}

Handler listAssetsHandler(const Deps& deps) {
  return [&deps](ResponseWriter& w, Request& r) {
    if (deps.Store == nullptr) return writeError(w, 503, "not configured");
    auto [tenant, ok] = tenant::FromContext(r.ctx);
    if (!ok) return writeError(w, 401, "no tenant");
    auto [limit, offset] = listParams(r);
    auto rows = tenantQuery(*deps.Store, r.ctx, tenant,
                            [&](sqlcgen::Queries& q) { return q.ListAssets(r.ctx, tenant, limit, offset); });
    if (!rows.ok()) return writeError(w, 500, "list failed");
    writeList(w, "assets", *rows, assetJSON);
  };
}

Handler getAssetHandler(const Deps& deps) {
  return [&deps](ResponseWriter& w, Request& r) {
    auto [tenant, ok] = tenant::FromContext(r.ctx);
    // Here a missing store answers 401, the same as a missing tenant.
    if (!ok || deps.Store == nullptr) return writeError(w, 401, "no tenant");
    auto id = Uuid::Parse(r.PathValue("id"));
    if (!id) return writeError(w, 400, "invalid id");
    auto asset = tenantQuery(*deps.Store, r.ctx, tenant, [&](sqlcgen::Queries& q) { return q.GetAsset(r.ctx, *id, tenant); });
    // Any lookup failure, not only an absent row, answers 404.
    if (!asset.ok()) return writeError(w, 404, "not found");
    json::Writer out;
    assetJSON(out, *asset);
    writeJSON(w, 200, out);
  };
}

Handler pullHandler(const Deps& deps) {
  return [&deps](ResponseWriter& w, Request& r) {
    if (deps.Ingest == nullptr) return writeError(w, 503, "ingest not configured");
    auto [tenant, ok] = tenant::FromContext(r.ctx);
    if (!ok) return writeError(w, 401, "no tenant");
    auto body = decodeJSON(r);
    if (!body.ok()) return writeError(w, 400, "invalid body");
    auto name = body->String("name");
    auto url = body->String("url");
    if (!name.ok() || !url.ok()) return writeError(w, 400, "invalid body");
    std::string url_text = url->value_or("");
    // name may be absent and becomes empty; url must end up non-empty.
    if (url_text.empty()) return writeError(w, 400, "url required");

    auto [asset, err] = deps.Ingest->PullFromURL(r.ctx, name->value_or(""), url_text, tenant);
    // Ingest failures answer 502 with the ingest error's own message.
    if (err) return writeError(w, 502, err.message());
    json::Writer meta(true);
    meta.BeginObject().Member("url", url_text).EndObject();
    // Audited only after a successful pull, with the source URL as metadata.
    audit(deps, r, tenant, "asset.pull", asset.String(), meta.str());
    writeJSON(w, 202, {{"asset_id", asset.String()}});
  };
}

Handler playbackHandler(const Deps& deps) {
  return [&deps](ResponseWriter& w, Request& r) {
    if (deps.PlayToken == nullptr || deps.Store == nullptr) return writeError(w, 503, "playback not configured");
    auto [tenant, ok] = tenant::FromContext(r.ctx);
    if (!ok) return writeError(w, 401, "no tenant");
    auto id = Uuid::Parse(r.PathValue("id"));
    if (!id) return writeError(w, 400, "invalid asset id");
    auto asset = tenantQuery(*deps.Store, r.ctx, tenant, [&](sqlcgen::Queries& q) { return q.GetAsset(r.ctx, *id, tenant); });
    // Only an asset whose status is exactly "ready" gets a URL; a missing asset gets the same 404.
    if (!asset.ok() || asset->Status != "ready") return writeError(w, 404, "asset not ready");

    // The token and the reported expires_at share this one expiry, kPlaybackTTLSeconds past now.
    std::int64_t expires = UnixNow() + kPlaybackTTLSeconds;
    std::string token = deps.PlayToken->Sign(id->String(), tenant.String(), "", expires);
    std::string base = deps.EdgeBaseURL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    json::Writer out;
    out.BeginObject()
        .Member("url", base + "/hls/" + id->String() + "/master.m3u8?token=" + token)
        .Member("expires_at", expires)
        .EndObject();
    writeJSON(w, 200, out);
  };
}

Handler listJobsHandler(const Deps& deps) {
  return [&deps](ResponseWriter& w, Request& r) {
    auto [tenant, ok] = tenant::FromContext(r.ctx);
    if (!ok || deps.Store == nullptr) return writeError(w, 401, "no tenant");
    auto [limit, offset] = listParams(r);
    auto rows = tenantQuery(*deps.Store, r.ctx, tenant,
                            [&](sqlcgen::Queries& q) { return q.ListJobs(r.ctx, tenant, limit, offset); });
    if (!rows.ok()) return writeError(w, 500, "list failed");
    writeList(w, "jobs", *rows, jobJSON);
  };
}

Handler createJobHandler(const Deps& deps) {
  return [&deps](ResponseWriter& w, Request& r) {
    if (deps.Store == nullptr || deps.Queue == nullptr) return writeError(w, 503, "jobs not configured");
    auto [tenant, ok] = tenant::FromContext(r.ctx);
    if (!ok) return writeError(w, 401, "no tenant");
    auto body = decodeJSON(r);
    if (!body.ok()) return writeError(w, 400, "invalid body");
    auto asset_text = body->String("asset_id");
    auto preset_text = body->String("preset");
    if (!asset_text.ok() || !preset_text.ok()) return writeError(w, 400, "invalid body");
    auto asset = Uuid::Parse(asset_text->value_or(""));
    if (!asset) return writeError(w, 400, "invalid asset_id");
    std::string preset = preset_text->value_or("");
    // An empty or absent preset becomes "default".
    if (preset.empty()) preset = "default";

    auto created = tenantQuery(*deps.Store, r.ctx, tenant, [&](sqlcgen::Queries& q) {
      // The job row is created as a queued transcode before enqueueing, so its id can go on the
      // queue.
      return q.CreateJob(r.ctx, tenant, *asset, "transcode", "queued", preset);
    });
    if (!created.ok()) return writeError(w, 500, "create job failed");
    const Uuid& job = created->ID;
    // A truthy result from Enqueue is treated as failure and answers 500.
    if (deps.Queue->Enqueue(r.ctx, job.String(), tenant.String(), asset->String(), preset)) {
      return writeError(w, 500, "enqueue failed");
    }
    json::Writer meta;
    meta.BeginObject().Member("asset_id", asset->String()).Member("preset", preset).EndObject();
    audit(deps, r, tenant, "job.create", job.String(), meta.str());
    writeJSON(w, 202, {{"job_id", job.String()}});
  };
}

Handler getJobHandler(const Deps& deps) {
  return [&deps](ResponseWriter& w, Request& r) {
    if (deps.Store == nullptr) return writeError(w, 503, "jobs not configured");
    auto [tenant, ok] = tenant::FromContext(r.ctx);
    if (!ok) return writeError(w, 401, "no tenant");
    auto id = Uuid::Parse(r.PathValue("id"));
    if (!id) return writeError(w, 400, "invalid job id");
    auto job = loadJob(deps, r.ctx, tenant, *id);
    if (!job.ok()) return writeError(w, 404, "job not found");
    json::Writer out;
    jobJSON(out, *job);
    writeJSON(w, 200, out);
  };
}

Handler jobEventsHandler(const Deps& deps) {
  return [&deps](ResponseWriter& w, Request& r) {
    if (deps.Store == nullptr || deps.Progress == nullptr) return writeError(w, 503, "progress not configured");
    auto [tenant, ok] = tenant::FromContext(r.ctx);
    if (!ok) return writeError(w, 401, "no tenant");
    auto id = Uuid::Parse(r.PathValue("id"));
    if (!id) return writeError(w, 400, "invalid job id");
    auto job = loadJob(deps, r.ctx, tenant, *id);
    if (!job.ok()) return writeError(w, 404, "job not found");

    // Streaming starts only after the job is found, so the errors above still get ordinary JSON
    // answers; once WriteHeader(200) is sent, later failures can only end the stream.
    w.Header().Set("Content-Type", "text/event-stream");
    w.Header().Set("Cache-Control", "no-cache");
    w.Header().Set("Connection", "keep-alive");
    w.WriteHeader(200);
    writeSSE(w, job->Progress, job->Status);
    // A job already finished gets its current state as the single event.
    if (isTerminal(job->Status)) return;

    auto updates = deps.Progress->Subscribe(r.ctx, id->String());
    if (!updates.ok()) return;  // the client has had the first event
    // Each update becomes one event until Receive yields nothing.
    while (auto u = (*updates)->Receive(r.ctx)) {
      // Any percent of 100 or more is reported as completed and ends the stream; anything lower is
      // reported as running, whatever the job row says.
      bool done = u->Percent >= 100;
      writeSSE(w, u->Percent, done ? "completed" : "running");
      if (done) return;
    }
  };
}

}  // namespace selvarinth::httpserver
