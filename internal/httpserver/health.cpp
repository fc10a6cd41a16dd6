/*
 * Liveness and version endpoints; each answers 200 JSON through writeJSON without reading the
 * request.
 */
#include "internal/httpserver/health.h"

#include "internal/httpserver/respond.h"
#include "internal/version/version.h"

namespace selvarinth::httpserver {

void healthzHandler(httpcore::ResponseWriter& w, httpcore::Request&) {
  // Built once on the first call and reused by every later request, since this body never changes.
  static const json::Writer body = [] {
    json::Writer out;
    out.BeginObject().Member("status", "ok").EndObject();
    return out;
  }();
  writeJSON(w, 200, body);
}

void versionHandler(httpcore::ResponseWriter& w, httpcore::Request&) {
  json::Writer out;
  out.BeginObject().Member("version", version::Version()).EndObject();
  writeJSON(w, 200, out);
}

}  // namespace selvarinth::httpserver
