#pragma once

#include "internal/httpcore/http.h"

namespace selvarinth::httpserver {

// 200 {"status":"ok"}; needs no credentials.
void healthzHandler(httpcore::ResponseWriter& w, httpcore::Request& r);
// 200 {"version":"<version>"}; needs no credentials.
void versionHandler(httpcore::ResponseWriter& w, httpcore::Request& r);

}  // namespace selvarinth::httpserver
