/*
 * Assembles the API server: public health and login routes, token-protected routes each wrapped in
 * auth and, for changes, CSRF, and an optional web UI at "/", all behind the global recover and
 * request-ID frame. The constructor fills the router before creating the platform server, which
 * asks the router per request whether it may run inline. Run serves on a separate thread until its
 * context ends, then shuts down within a fixed grace period.
 */
#include "internal/httpserver/server.h"

#include <thread>

#include "internal/httpserver/auth_handlers.h"
#include "internal/httpserver/asset_handlers.h"
#include "internal/httpserver/health.h"
#include "internal/httpserver/middleware.h"
#include "internal/httpserver/middleware_auth.h"
#include "internal/httpserver/spa.h"
#include "internal/httpserver/webhook_handlers.h"

namespace selvarinth::httpserver {

namespace {

using namespace std::chrono_literals;

// Fixed limits of the API server.
httpcore::ServerOptions apiServerOptions() {
  httpcore::ServerOptions o;
  o.read_header_timeout = 10s;
  o.read_timeout = 30s;
  o.write_timeout = 30s;
  o.idle_timeout = 120s;
  o.max_header_bytes = 1 << 20;
  return o;
}

constexpr auto kShutdownGrace = 15s;

}  // namespace

Server::Server(std::string addr, logging::Logger logger, Deps deps)
    : addr_(std::move(addr)), logger_(std::move(logger)), deps_(std::move(deps)) {
  // Routes marked non-blocking may run inline; runs_inline below asks the router about this for
  // each request.
  router_.Handle("GET /healthz", healthzHandler, /*blocking=*/false);
  router_.Handle("GET /version", versionHandler, /*blocking=*/false);
  handler_ = chain(router_.AsHandler(), {recoverMiddleware(logger_), requestIDMiddleware});
  mountRoutes();
  if (deps_.WebUI) {
    // The web UI is mounted on "/" only when the tree contains it, and after all the API routes.
    if (auto [spa, present] = spaHandler(*deps_.WebUI); present) router_.Handle("/", spa, /*blocking=*/false);
  }
  auto options = apiServerOptions();
  // The lambda captures this, so the Server must outlive the platform server it owns; copying a
  // Server is deleted.
  options.runs_inline = [this](const httpcore::Request& r) { return router_.RunsInline(r); };
  http_ = std::make_unique<httpcore::Server>(std::move(options), handler_, logger_);
}

void Server::mountRoutes() {
  router_.Handle("POST /v1/auth/login", loginHandler(deps_));
  router_.Handle("POST /v1/auth/refresh", refreshHandler(deps_));
  router_.Handle("POST /v1/auth/logout", logoutHandler(deps_));
  // Routes below need an access token: without an issuer none is mounted.
  if (deps_.JWT == nullptr) return;
  auto authed = authMiddleware(*deps_.JWT);
  // State-changing routes get auth and then CSRF, so a request without credentials gets 401 before
  // any CSRF check.
  auto changes = [&](Handler h) { return chain(std::move(h), {authed, csrfMiddleware}); };
  auto reads = [&](Handler h) { return chain(std::move(h), {authed}); };
  router_.Handle("GET /v1/me", reads(meHandler), /*blocking=*/false);
  router_.Handle("GET /v1/system/version", reads(systemVersionHandler), /*blocking=*/false);
  router_.Handle("POST /v1/assets/pull", changes(pullHandler(deps_)));
  router_.Handle("POST /v1/assets/{id}/playback", changes(playbackHandler(deps_)));
  router_.Handle("GET /v1/assets", reads(listAssetsHandler(deps_)));
  router_.Handle("GET /v1/assets/{id}", reads(getAssetHandler(deps_)));
  router_.Handle("GET /v1/jobs", reads(listJobsHandler(deps_)));
  router_.Handle("POST /v1/jobs", changes(createJobHandler(deps_)));
  router_.Handle("GET /v1/jobs/{id}", reads(getJobHandler(deps_)));
  router_.Handle("GET /v1/jobs/{id}/events", reads(jobEventsHandler(deps_)));
  router_.Handle("POST /v1/webhooks", changes(createWebhookHandler(deps_)));
  router_.Handle("GET /v1/webhooks", reads(listWebhooksHandler(deps_)));
  router_.Handle("DELETE /v1/webhooks/{id}", changes(deleteWebhookHandler(deps_)));
  router_.Handle("GET /v1/audit", reads(listAuditHandler(deps_)));
  router_.Handle("GET /v1/events", reads(listEventsHandler(deps_)));
  // The upload endpoint gets only the auth wrapper, without CSRF, whatever the method.
  if (deps_.TUS) router_.Handle("/v1/uploads/", reads(deps_.TUS));
}

Error Server::Run(const Context& ctx) {
  if (auto err = http_->Listen(addr_)) return err;
  logger_.Info("http server listening", {{"addr", http_->Addr()}});
  std::thread serving([this] {
    if (auto err = http_->Serve()) logger_.Error("http server stopped", {{"err", err}});
  });
  // Blocks until ctx is cancelled; the grace context is fresh because ctx is already done by then.
  ctx.Wait();
  auto [deadline, cancel] = WithTimeout(Context(), kShutdownGrace);
  Error err = Shutdown(deadline);
  cancel();
  // Joined after Shutdown, so the serving thread has been told to stop before it is waited on.
  serving.join();
  return err;
}

Error Server::Shutdown(const Context& ctx) {
  logger_.Info("http server shutting down");
  // Without a deadline on ctx, the shutdown waits with no time limit.
  return http_->Shutdown(ctx.Deadline().value_or(Clock::time_point::max()));
}

std::unique_ptr<Server> New(std::string addr, logging::Logger logger, Deps deps) {
  return std::make_unique<Server>(std::move(addr), std::move(logger), std::move(deps));
}

}  // namespace selvarinth::httpserver
