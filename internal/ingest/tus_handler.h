// The resumable-upload endpoint: the tus server over the upload directory,
// whose completed uploads are ingested one after another by its completion
// thread. The caller's tenant comes from the request context (set by the
// access-token check that runs before this handler).
#pragma once

#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/ingest/service.h"
#include "internal/logging/logger.h"
#include "internal/tus/server.h"

namespace selvarinth::ingest {

// Creates `dir` (0755) when missing ("ingest: tus tmp dir: %w") and the tus
// server mounted at `base_path` ("ingest: tus handler: %w"). REQUIRES: `svc`
// outlives the handler.
Result<std::unique_ptr<tus::Server>> NewTUSHandler(const Service& svc, const std::string& dir,
                                                   const std::string& base_path, logging::Logger logger = {});

// Ingests one completed upload under a fresh background context and then
// removes its data file and sidecar; an upload whose "tenant_id" does not
// parse, or whose file cannot be opened, is left where it is.
void onComplete(const Service& svc, const tus::CompletedUpload& upload);

}  // namespace selvarinth::ingest
