// The asset and job routes: list and read assets, pull a source from a URL,
// a playback URL for a ready asset, start and read transcode jobs, and a
// job's progress as server-sent events. Every database access runs in a
// tenant transaction for the tenant of the verified access token.
//
// The handlers keep a pointer to `deps`, which must outlive them.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/httpcore/http.h"
#include "internal/json/writer.h"
#include "internal/store/sqlc/models.h"

namespace selvarinth::httpserver {

struct Deps;

// Playback tokens live this long from the request on.
inline constexpr std::int64_t kPlaybackTTLSeconds = 4 * 60 * 60;

// The asset object, members in ascending name order; "duration_secs",
// "height" and "width" only once known.
void assetJSON(json::Writer& out, const sqlcgen::Asset& a);
// The job object.
void jobJSON(json::Writer& out, const sqlcgen::Job& j);
bool isTerminal(std::string_view status);
// One event, flushed at once: data: {"progress":N,"status":"S"}
void writeSSE(httpcore::ResponseWriter& w, std::int64_t progress, std::string_view status);

httpcore::Handler listAssetsHandler(const Deps& deps);
httpcore::Handler getAssetHandler(const Deps& deps);
httpcore::Handler pullHandler(const Deps& deps);
httpcore::Handler playbackHandler(const Deps& deps);
httpcore::Handler listJobsHandler(const Deps& deps);
httpcore::Handler createJobHandler(const Deps& deps);
httpcore::Handler getJobHandler(const Deps& deps);
httpcore::Handler jobEventsHandler(const Deps& deps);

}  // namespace selvarinth::httpserver
