// selvarinth-api: the HTTP API and the Control Room.
//
// Exit statuses: 0 after a clean shutdown, 1 after a fatal start-up error or
// a shutdown that outlived its deadline, 2 when the configuration or the
// logger cannot be set up.
#include <cstdio>
#include <cstdlib>

#include "internal/audit/logger.h"
#include "internal/auth/jwt.h"
#include "internal/auth/refresh.h"
#include "internal/config/config.h"
#include "internal/db/migrate.h"
#include "internal/db/pool.h"
#include "internal/embed/tree.h"
#include "internal/events/emitter.h"
#include "internal/ingest/service.h"
#include "internal/ingest/tus_handler.h"
#include "internal/httpserver/server.h"
#include "internal/logging/logger.h"
#include "internal/netutil/clientip.h"
#include "internal/playtoken/signer.h"
#include "internal/progress/subscriber.h"
#include "internal/queue/queue.h"
#include "internal/redis/client.h"
#include "internal/signals/signals.h"
#include "internal/storage/storage.h"
#include "internal/store/store.h"
#include "internal/version/version.h"

// Its tree is handed to the server by address as deps.WebUI, so the returned reference must stay
// valid for the whole process.
const selvarinth::embed::Tree& webuiTree();

namespace {

using namespace selvarinth;

// Logs the failure and ends the process at once, skipping clean-up.
[[noreturn]] void fatal(const logging::Logger& logger, std::string_view msg, const Error& err) {
  logger.Error(msg, {{"err", err}});
  // _Exit skips destructors and atexit handlers, so pools and connections opened so far are not
  // closed; the status is 1.
  std::_Exit(1);
}

}  // namespace

int main() {
  auto cfg = config::Load();
  // No logger exists yet, so configuration and logger errors go straight to stderr with status 2.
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
  // This check runs after the logger is built, so a missing secret is logged and ends with status
  // 1 rather than 2.
  if (auto err = cfg->RequireSecrets()) fatal(log, "missing required secret", err);
  auto trusted_proxies = netutil::ParseTrustedProxies(cfg->TrustedProxies);
  if (!trusted_proxies.ok()) fatal(log, "invalid trusted proxies", trusted_proxies.error());

  signals::ProcessContext process;
  // The connections, the queue and the server all run under this one context, which lives as long
  // as process.
  const Context& ctx = process.ctx();

  auto pool = db::Connect(ctx, cfg->DatabaseURL);
  if (!pool.ok()) fatal(log, "database connect failed", pool.error());
  // Migrate opens its own connection from the URL, and the pool is connected first, so an
  // unreachable database is reported as a connect failure.
  if (auto err = db::Migrate(cfg->DatabaseURL)) fatal(log, "migration failed", err);

  auto rdb = redis::Connect(ctx, cfg->RedisURL);
  if (!rdb.ok()) fatal(log, "redis connect failed", rdb.error());
  // One client, owned by rdb, is shared by the queue, refresh store, progress subscriber and
  // emitter; it is closed only after the server has returned.
  redis::Client& redis_client = **rdb;
  auto jobs = queue::New(ctx, redis_client);
  if (!jobs.ok()) fatal(log, "queue init failed", jobs.error());

  store::Store st = store::New(**pool);
  auth::JWTIssuer jwt = auth::NewJWTIssuer(cfg->JWTSecret, cfg->AccessTokenTTL);
  auth::RefreshStore refresh = auth::NewRefreshStore(redis_client, cfg->RefreshTokenTTL);
  progress::RedisSubscriber progress_subscriber = progress::NewRedisSubscriber(redis_client);
  playtoken::Signer signer = playtoken::New(cfg->PlaybackSecret);

  auto backend = storage::New(cfg->StorageBackend, cfg->StorageLocalRoot, cfg->S3Endpoint, cfg->S3Bucket,
                              cfg->S3AccessKey, cfg->S3SecretKey, cfg->S3Region, cfg->S3UseSSL);
  if (!backend.ok()) fatal(log, "storage init failed", backend.error());

  events::Emitter emitter = events::New(st, &redis_client);
  audit::Logger audit_log = audit::New(&st);
  ingest::Service ingest_service = ingest::New(st, **backend, &emitter);

  auto uploads = ingest::NewTUSHandler(ingest_service, cfg->UploadTmpDir, "/v1/uploads/", log);
  if (!uploads.ok()) fatal(log, "tus handler init failed", uploads.error());

  // deps holds plain pointers to main's locals; they stay valid because Run returns before any of
  // those locals is destroyed.
  httpserver::Deps deps;
  deps.Store = &st;
  deps.JWT = &jwt;
  deps.Refresh = &refresh;
  deps.Audit = &audit_log;
  deps.Ingest = &ingest_service;
  // The handler comes from the object that uploads owns, and uploads stays alive until main
  // returns.
  deps.TUS = (*uploads)->AsHandler();
  deps.TrustedProxies = *trusted_proxies;
  deps.Queue = &*jobs;
  deps.Progress = &progress_subscriber;
  deps.PlayToken = &signer;
  deps.EdgeBaseURL = cfg->EdgeBaseURL;
  deps.Cookie = httpserver::cookieConfig{cfg->CookieSecure, cfg->CookieDomain};
  deps.AccessTTL = cfg->AccessTokenTTL;
  deps.RefreshTTL = cfg->RefreshTokenTTL;
  deps.WebUI = &webuiTree();
  auto server = httpserver::New(cfg->HTTPAddr, log, std::move(deps));

  // An error from Run ends the process through fatal, so redis and the pool are closed only on a
  // clean return.
  if (auto err = server->Run(ctx)) fatal(log, "server exited with error", err);
  redis_client.Close();
  (*pool)->Close();
  return 0;
}
