// selvarinth-api: the HTTP API and the Control Room.
//
// Exit statuses: 0 after a clean shutdown, 1 after a fatal start-up error or
// a shutdown that outlived its deadline, 2 when the configuration or the
// logger cannot be set up.
#include <cstdio>
#include <cstdlib>

#include "internal/config/config.h"
#include "internal/embed/tree.h"
#include "internal/httpserver/server.h"
#include "internal/logging/logger.h"
#include "internal/playtoken/signer.h"
#include "internal/progress/subscriber.h"
#include "internal/queue/queue.h"
#include "internal/redis/client.h"
#include "internal/signals/signals.h"
#include "internal/storage/storage.h"
#include "internal/version/version.h"

const selvarinth::embed::Tree& webuiTree();

namespace {

using namespace selvarinth;

// Logs the failure and ends the process at once, skipping clean-up.
[[noreturn]] void fatal(const logging::Logger& logger, std::string_view msg, const Error& err) {
  logger.Error(msg, {{"err", err}});
  std::_Exit(1);
}

}  // namespace

int main() {
  auto cfg = config::Load();
  if (!cfg.ok()) {
    std::fprintf(stderr, "%s\n", cfg.error().message().c_str());
    return 2;
  }
  auto logger = logging::New(cfg->LogLevel, cfg->LogFormat);
  if (!logger.ok()) {
    std::fprintf(stderr, "%s\n", logger.error().message().c_str());
    return 2;
  }
  const logging::Logger& log = *logger;
  log.Info("starting selvarinth-api", {{"version", version::Version()}});
  if (auto err = cfg->RequireSecrets()) fatal(log, "missing required secret", err);

  signals::ProcessContext process;
  const Context& ctx = process.ctx();

  auto rdb = redis::Connect(ctx, cfg->RedisURL);
  if (!rdb.ok()) fatal(log, "redis connect failed", rdb.error());
  redis::Client& redis_client = **rdb;
  auto jobs = queue::New(ctx, redis_client);
  if (!jobs.ok()) fatal(log, "queue init failed", jobs.error());

  progress::RedisSubscriber progress_subscriber = progress::NewRedisSubscriber(redis_client);
  playtoken::Signer signer = playtoken::New(cfg->PlaybackSecret);

  auto backend = storage::New(cfg->StorageBackend, cfg->StorageLocalRoot, cfg->S3Endpoint, cfg->S3Bucket,
                              cfg->S3AccessKey, cfg->S3SecretKey, cfg->S3Region, cfg->S3UseSSL);
  if (!backend.ok()) fatal(log, "storage init failed", backend.error());

  httpserver::Deps deps;
  deps.Queue = &*jobs;
  deps.Progress = &progress_subscriber;
  deps.PlayToken = &signer;
  deps.EdgeBaseURL = cfg->EdgeBaseURL;
  deps.Cookie = httpserver::cookieConfig{cfg->CookieSecure, cfg->CookieDomain};
  deps.AccessTTL = cfg->AccessTokenTTL;
  deps.RefreshTTL = cfg->RefreshTokenTTL;
  deps.WebUI = &webuiTree();
  auto server = httpserver::New(cfg->HTTPAddr, log, std::move(deps));

  if (auto err = server->Run(ctx)) fatal(log, "server exited with error", err);
  redis_client.Close();
  return 0;
}
