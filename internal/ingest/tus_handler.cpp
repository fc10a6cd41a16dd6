/*
 * Connects the tus upload server to ingest: each completed upload is turned into an asset for the
 * tenant named in its metadata, and its files are then deleted. The owner of an upload is the
 * tenant taken from the request context.
 */
#include "internal/ingest/tus_handler.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/fs.h"
#include "internal/tenant/tenant.h"

namespace selvarinth::ingest {

void onComplete(const Service& svc, const tus::CompletedUpload& upload) {
  auto tid = upload.metadata.find("tenant_id");
  if (tid == upload.metadata.end()) return;
  auto tenant = db::Uuid::Parse(tid->second);
  if (!tenant) return;
  std::string name;
  if (auto fn = upload.metadata.find("filename"); fn != upload.metadata.end()) name = fn->second;
  // No file path means nothing to ingest; the function returns before any asset exists.
  if (upload.path.empty()) return;
  auto file = storage::OpenFile(upload.path);
  if (!file.ok()) return;

  Context ctx;  // not tied to the request that completed the upload
  auto asset = svc.CreateAsset(ctx, *tenant, name);
  if (!asset.ok()) return;  // files stay for a later look
  // The outcome is recorded on the asset itself.
  (void)svc.IngestReader(ctx, **file, upload.size, keyExt(name), *tenant, asset->ID);
  (void)(*file)->Close();
  ::unlink(upload.path.c_str());
  ::unlink((upload.path + ".info").c_str());
}

Result<std::unique_ptr<tus::Server>> NewTUSHandler(const Service& svc, const std::string& dir,
                                                   const std::string& base_path, logging::Logger logger) {
  // The directory is created before the server, which is given it as opts.dir.
  if (auto err = MkdirAll(dir)) return Wrap("ingest: tus tmp dir", err);
  tus::Options opts;
  opts.dir = dir;
  opts.base_path = base_path;
  opts.logger = std::move(logger);
  // Requests with no tenant in their context get an empty owner string.
  opts.owner = [](const httpcore::Request& r) -> std::string {
    auto [id, ok] = tenant::FromContext(r.ctx);
    return ok ? id.String() : std::string();
  };
  // svc is captured by reference, so it must outlive the server, as the header requires.
  opts.on_complete = [&svc](const tus::CompletedUpload& u) { onComplete(svc, u); };
  auto server = tus::Server::New(std::move(opts));
  if (!server.ok()) return Wrap("ingest: tus handler", server.error());
  return std::move(*server);
}

}  // namespace selvarinth::ingest
