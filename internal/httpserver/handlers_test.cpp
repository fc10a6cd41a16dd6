// The asset, job, upload, webhook, event and audit routes through the real
// HTTP server, against real PostgreSQL (as selvarinth_app), Redis, a local
// object store and ffprobe.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "internal/audit/logger.h"
#include "internal/auth/jwt.h"
#include "internal/events/emitter.h"
#include "internal/httpcore/router.h"
#include "internal/httpserver/apitest.h"
#include "internal/ingest/service.h"
#include "internal/ingest/tus_handler.h"
#include "internal/pgtest/pgtest.h"
#include "internal/store/store.h"
#include "internal/testutil/env.h"
#include "internal/testutil/media.h"
#include "internal/tus/metadata.h"
#include "internal/worker/progress.h"

namespace selvarinth::httpserver {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using apitest::Body;
using apitest::Member;
using db::Uuid;
using httpcore::rawclient::Do;
using httpcore::rawclient::Response;

// Yields an empty string for any non-string JSON value, so comparing a null or missing target just
// fails to match.
std::string S(const boost::json::value& v) { return v.is_string() ? std::string(v.as_string()) : std::string(); }

// Read in binary mode so the media clip's bytes reach the server unchanged.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// All tests share one World that is built once per suite, so rows created by earlier tests stay
// visible; list calls therefore use large limits or filter by id or name.
class HandlersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { w_ = new World(); }
  static void TearDownTestSuite() {
    delete w_;
    w_ = nullptr;
  }

  // Wires the real dependencies into the server: a store on the app pool, a Redis-backed queue and
  // progress subscriber, an event emitter, an ingest service over a local object store, an audit
  // logger and a TUS handler mounted at "/v1/uploads/". Every one lives under a per-process
  // temporary directory.
  struct World {
    World() {
      dir = fs::temp_directory_path() / ("selvarinth-handlers-test-" + std::to_string(::getpid()));
      fs::create_directories(dir);
      // OpenMigrated supplies the database handle and two pools: app, which the store and server
      // use, and admin, which tests use for direct SQL such as setting job progress.
      auto pg = pgtest::OpenMigrated().value();
      db.emplace(std::move(pg.db));
      app = std::move(pg.app);
      admin = std::move(pg.admin);
      store = std::make_unique<store::Store>(*app);
      rdb = redis::Connect(ctx, testutil::RedisURL(4)).value();
      jwt = std::make_unique<auth::JWTIssuer>(auth::NewJWTIssuer("handlers-secret", 15min));
      jobs = std::make_unique<queue::Queue>(queue::New(ctx, *rdb).value());
      progress = std::make_unique<progress::RedisSubscriber>(progress::NewRedisSubscriber(*rdb));
      signer = std::make_unique<playtoken::Signer>(playtoken::New("playback-secret"));
      backend = storage::NewLocal((dir / "objects").string()).value();
      emitter = std::make_unique<events::Emitter>(*store, rdb.get());
      ingest = std::make_unique<ingest::Service>(*store, *backend, emitter.get());
      audit_log = std::make_unique<audit::Logger>(audit::New(store.get()));
      tus = ingest::NewTUSHandler(*ingest, (dir / "uploads").string(), "/v1/uploads/").value();
      // Two tenants, alpha and beta, each get a random user id and an owner JWT; the user id is
      // only a token claim and has no row of its own.
      for (auto* t : {&a, &b}) {
        auto row = store->Queries().CreateTenant(ctx, t == &a ? "alpha" : "beta", t == &a ? "alpha" : "beta");
        EXPECT_TRUE(row.ok());
        t->id = row->ID;
        t->user = Uuid::NewRandom().value();
        t->token = jwt->Issue(t->user, t->id, "owner").value();
      }
      Deps deps;
      deps.Store = store.get();
      deps.JWT = jwt.get();
      deps.Audit = audit_log.get();
      deps.Ingest = ingest.get();
      deps.TUS = tus->AsHandler();
      deps.Queue = jobs.get();
      deps.Progress = progress.get();
      deps.PlayToken = signer.get();
      deps.EdgeBaseURL = "https://edge.example//";
      server = std::make_unique<apitest::Running>(std::move(deps));
    }
    // Stops the server and then the TUS handler before deleting the directory that holds their
    // uploads and objects; the other members go afterwards in reverse declaration order.
    ~World() {
      server.reset();
      tus.reset();
      fs::remove_all(dir);
    }

    struct Tenant {
      Uuid id, user;
      std::string token;
    };
    Context ctx;
    fs::path dir;
    std::optional<pgtest::Database> db;
    std::unique_ptr<db::Pool> app, admin;
    std::unique_ptr<store::Store> store;
    std::unique_ptr<redis::Client> rdb;
    std::unique_ptr<auth::JWTIssuer> jwt;
    std::unique_ptr<queue::Queue> jobs;
    std::unique_ptr<progress::RedisSubscriber> progress;
    std::unique_ptr<playtoken::Signer> signer;
    storage::BackendPtr backend;
    std::unique_ptr<events::Emitter> emitter;
    std::unique_ptr<ingest::Service> ingest;
    std::unique_ptr<audit::Logger> audit_log;
    std::unique_ptr<tus::Server> tus;
    Tenant a, b;
    std::unique_ptr<apitest::Running> server;
  };

  // A request as tenant `t` with its bearer token.
  Response Call(const World::Tenant& t, std::string_view method, std::string_view target, std::string_view body = "",
                std::string extra_headers = "") {
    // Headers go out as raw CRLF-terminated lines, so extra_headers must end each line with "\r\n"
    // too. On a transport failure, the test records it and gets back a default Response.
    auto r = Do(w_->server->addr(), method, target, "Authorization: Bearer " + t.token + "\r\n" + extra_headers, body);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : Response{};
  }

  Uuid Asset(const World::Tenant& t, std::string_view name, std::string_view status, bool probed) {
    Uuid id;
    // The asset is created in a tenant-scoped transaction with status "created". It optionally
    // receives probe data (12.5 s, 640×360, h264/aac) and then the requested status; any failing
    // step's Error is returned from the lambda into e.
    Error e = w_->store->WithTenantTx(w_->ctx, t.id, [&](sqlcgen::Queries& q) -> Error {
      auto row = q.CreateAsset(w_->ctx, t.id, name, "created", "");
      if (!row.ok()) return row.error();
      id = row->ID;
      if (probed) {
        if (auto err = q.SetAssetProbe(w_->ctx, id, 12.5, 1000, 640, 360, "h264", "aac", "{}")) return err;
      }
      return q.SetAssetStatus(w_->ctx, id, status, "");
    });
    EXPECT_FALSE(e) << e.message();
    return id;
  }

  std::string AssetStatus(const World::Tenant& t, const Uuid& id) {
    std::string status;
    Error e = w_->store->WithTenantTx(w_->ctx, t.id, [&](sqlcgen::Queries& q) -> Error {
      auto row = q.GetAsset(w_->ctx, id, t.id);
      if (!row.ok()) return row.error();
      status = row->Status;
      return Error();
    });
    EXPECT_FALSE(e) << e.message();
    return status;
  }

  // boost::json::object keeps insertion order, so comparing key lists checks the exact field order
  // the handler wrote, not just the set of fields.
  static std::vector<std::string> Keys(const boost::json::object& o) {
    std::vector<std::string> keys;
    for (const auto& kv : o) keys.emplace_back(kv.key());
    return keys;
  }

  static World* w_;
};

HandlersTest::World* HandlersTest::w_ = nullptr;

TEST_F(HandlersTest, AssetsListAndReadWithinTheTenant) {
  Uuid fresh = Asset(w_->a, "fresh", "created", false);
  Uuid probed = Asset(w_->a, "probed", "ready", true);
  Uuid foreign = Asset(w_->b, "theirs", "ready", true);

  // limit=1000 keeps assets from other tests in the shared World from pushing these three off the
  // page.
  auto list = Call(w_->a, "GET", "/v1/assets?limit=1000");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(list.body.back(), '\n');
  std::map<std::string, boost::json::object> by_id;
  auto listed = Body(list);
  for (const auto& v : listed.at("assets").as_array()) by_id[std::string(v.at("id").as_string())] = v.as_object();
  ASSERT_TRUE(by_id.count(fresh.String()));
  ASSERT_TRUE(by_id.count(probed.String()));
  EXPECT_FALSE(by_id.count(foreign.String()));
  // The unprobed asset carries no duration_secs, height or width keys at all, while the codec and
  // source_key keys appear in both.
  EXPECT_EQ(Keys(by_id[fresh.String()]),
            (std::vector<std::string>{"audio_codec", "created_at", "id", "name", "source_key", "status", "video_codec"}));
  EXPECT_EQ(Keys(by_id[probed.String()]),
            (std::vector<std::string>{"audio_codec", "created_at", "duration_secs", "height", "id", "name",
                                      "source_key", "status", "video_codec", "width"}));
  EXPECT_EQ(by_id[probed.String()].at("width").as_int64(), 640);
  EXPECT_DOUBLE_EQ(by_id[probed.String()].at("duration_secs").as_double(), 12.5);
  // RFC 3339 with optional fractional seconds of up to six digits and either Z or a numeric
  // offset.
  std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,6})?(Z|[+-]\d\d:\d\d))");
  EXPECT_TRUE(std::regex_match(std::string(by_id[fresh.String()].at("created_at").as_string()), rfc3339));

  // limit=1 caps the page even though the tenant owns at least two assets.
  auto one = Call(w_->a, "GET", "/v1/assets?limit=1");
  EXPECT_EQ(Body(one).at("assets").as_array().size(), 1u);

  struct Case {
    std::string target;
    int status;
    std::string error;
  } cases[] = {
      {"/v1/assets/" + probed.String(), 200, ""},
      {"/v1/assets/" + foreign.String(), 404, "not found"},
      {"/v1/assets/pull", 400, "invalid id"},
  };
  // Another tenant's asset reads as 404, just like a missing one; "pull" is not a UUID, so a GET
  // on that path fails id parsing with 400.
  for (const auto& c : cases) {
    auto r = Call(w_->a, "GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(Member(r, "error"), c.error) << c.target;
  }
  // Without an Authorization header, the request is rejected before it reaches any route.
  auto anonymous = Do(w_->server->addr(), "GET", "/v1/assets");
  ASSERT_TRUE(anonymous.ok());
  EXPECT_EQ(anonymous->status, 401);
  EXPECT_EQ(Member(*anonymous, "error"), "missing credentials");
}

TEST_F(HandlersTest, PlaybackOnlyForReadyAssets) {
  Uuid probing = Asset(w_->a, "p", "probing", false);
  Uuid ready = Asset(w_->a, "r", "ready", true);
  auto not_ready = Call(w_->a, "POST", "/v1/assets/" + probing.String() + "/playback");
  // A known asset that isn't ready answers 404, with a message telling it apart from tenant b's
  // 404 below.
  EXPECT_EQ(not_ready.status, 404);
  EXPECT_EQ(Member(not_ready, "error"), "asset not ready");
  auto foreign = Call(w_->b, "POST", "/v1/assets/" + ready.String() + "/playback");
  EXPECT_EQ(foreign.status, 404);
  auto bad = Call(w_->a, "POST", "/v1/assets/nope/playback");
  EXPECT_EQ(Member(bad, "error"), "invalid asset id");

  // Taken before the call, so expires_at should land within 2 seconds of now plus 14400 seconds
  // (four hours).
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  auto ok = Call(w_->a, "POST", "/v1/assets/" + ready.String() + "/playback");
  ASSERT_EQ(ok.status, 200);
  auto body = Body(ok);
  EXPECT_EQ(Keys(body), (std::vector<std::string>{"url", "expires_at"}));
  std::string url(body.at("url").as_string());
  std::string prefix = "https://edge.example/hls/" + ready.String() + "/master.m3u8?token=";
  ASSERT_TRUE(url.starts_with(prefix)) << url;
  // The token is everything after "?token=", and it must verify with the playback secret and name
  // this asset and tenant.
  auto verified = w_->signer->Verify(url.substr(prefix.size()), "");
  ASSERT_TRUE(verified.ok()) << verified.error().message();
  EXPECT_EQ(verified->AssetID, ready.String());
  EXPECT_EQ(verified->TenantID, w_->a.id.String());
  EXPECT_NEAR(double(body.at("expires_at").as_int64()), double(now.count() + 14400), 2.0);
}

TEST_F(HandlersTest, JobsAreCreatedQueuedAndReadWithinTheTenant) {
  Uuid asset = Asset(w_->a, "clip", "ready", true);
  auto bad = Call(w_->a, "POST", "/v1/jobs", R"({"asset_id":"not-a-uuid"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Member(bad, "error"), "invalid asset_id");
  auto garbled = Call(w_->a, "POST", "/v1/jobs", R"({"asset_id":7})");
  EXPECT_EQ(Member(garbled, "error"), "invalid body");
  // A well-formed UUID that matches no asset of this tenant surfaces as a 500 from job creation,
  // not as a 404.
  auto unknown = Call(w_->a, "POST", "/v1/jobs", R"({"asset_id":"00000000-0000-4000-8000-000000000001"})");
  EXPECT_EQ(unknown.status, 500);
  EXPECT_EQ(Member(unknown, "error"), "create job failed");

  // The mixed-case "Asset_ID" key is still bound to asset_id (the response echoes the asset), and
  // an empty preset comes back as "default".
  auto created = Call(w_->a, "POST", "/v1/jobs", R"({"Asset_ID":")" + asset.String() + R"(","preset":""})");
  ASSERT_EQ(created.status, 202) << created.body;
  std::string job = Member(created, "job_id");
  auto got = Call(w_->a, "GET", "/v1/jobs/" + job);
  ASSERT_EQ(got.status, 200);
  auto body = Body(got);
  EXPECT_EQ(Keys(body),
            (std::vector<std::string>{"asset_id", "error", "id", "output_key", "preset", "progress", "status"}));
  EXPECT_EQ(body.at("status").as_string(), "queued");
  EXPECT_EQ(body.at("preset").as_string(), "default");
  EXPECT_EQ(body.at("asset_id").as_string(), asset.String());
  // The message is on the stream for a worker.
  bool found = false;
  // Claims up to 20 messages at 100 ms each and stops at the first empty claim, because jobs
  // queued by other tests may sit ahead of this one.
  for (int i = 0; i < 20 && !found; ++i) {
    auto msg = w_->jobs->Claim(w_->ctx, "handlers-test", 100ms);
    ASSERT_TRUE(msg.ok());
    if (!msg->has_value()) break;
    found = (*msg)->JobID == job && (*msg)->Preset == "default" && (*msg)->TenantID == w_->a.id.String();
  }
  EXPECT_TRUE(found);
  // Tenant b cannot read tenant a's job, and "x" fails id parsing; b's job list is empty because b
  // never created a job.
  EXPECT_EQ(Member(Call(w_->b, "GET", "/v1/jobs/" + job), "error"), "job not found");
  EXPECT_EQ(Member(Call(w_->a, "GET", "/v1/jobs/x"), "error"), "invalid job id");
  auto list = Call(w_->a, "GET", "/v1/jobs");
  ASSERT_EQ(list.status, 200);
  EXPECT_FALSE(Body(list).at("jobs").as_array().empty());
  EXPECT_TRUE(Body(Call(w_->b, "GET", "/v1/jobs")).at("jobs").as_array().empty());
}

TEST_F(HandlersTest, JobEventsRelayProgressUntilCompleted) {
  Uuid asset = Asset(w_->a, "clip", "ready", true);
  auto make_job = [&](std::string_view status, int progress) {
    Uuid id;
    Error e = w_->store->WithTenantTx(w_->ctx, w_->a.id, [&](sqlcgen::Queries& q) -> Error {
      auto row = q.CreateJob(w_->ctx, w_->a.id, asset, "transcode", status, "default");
      if (!row.ok()) return row.error();
      id = row->ID;
      return Error();
    });
    EXPECT_FALSE(e) << e.message();
    // CreateJob takes no progress, so the starting progress is set through the admin pool with a
    // raw UPDATE.
    EXPECT_FALSE(w_->admin->Exec(w_->ctx, "UPDATE jobs SET progress = $2 WHERE id = $1", {id, progress}).error());
    return id;
  };

  Uuid done = make_job("completed", 100);
  auto finished = Call(w_->a, "GET", "/v1/jobs/" + done.String() + "/events");
  ASSERT_EQ(finished.status, 200);
  EXPECT_EQ(finished.header.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(finished.header.Get("Cache-Control"), "no-cache");
  // A job that is already completed gets exactly one event carrying its stored state, and the
  // stream closes.
  EXPECT_EQ(finished.body, "data: {\"progress\":100,\"status\":\"completed\"}\n\n");

  Uuid running = make_job("running", 3);
  // Redis pub/sub keeps nothing for absent subscribers, so publishing before the handler
  // subscribes would lose the updates. The loop polls for at most 500 × 10 ms = 5 s.
  std::thread publisher([&] {
    // Publish once the stream's subscription is in place.
    std::string channel = "selvarinth:progress:" + running.String();
    for (int i = 0; i < 500; ++i) {
      auto n = w_->rdb->Do(w_->ctx, {"PUBSUB", "NUMSUB", channel});
      // PUBSUB NUMSUB replies with the channel name followed by its subscriber count.
      if (n.ok() && n->elements.size() == 2 && n->elements[1].integer > 0) break;
      std::this_thread::sleep_for(10ms);
    }
    auto pub = worker::NewRedisProgress(*w_->rdb);
    for (int p : {10, 55, 100}) pub.Publish(w_->ctx, running.String(), p);
  });
  // Blocks until the stream ends, which happens after the published value 100.
  auto stream = Call(w_->a, "GET", "/v1/jobs/" + running.String() + "/events");
  publisher.join();
  // The first event repeats the stored state (3, running), the published values follow, and 100
  // arrives as completed.
  EXPECT_EQ(stream.body,
            "data: {\"progress\":3,\"status\":\"running\"}\n\n"
            "data: {\"progress\":10,\"status\":\"running\"}\n\n"
            "data: {\"progress\":55,\"status\":\"running\"}\n\n"
            "data: {\"progress\":100,\"status\":\"completed\"}\n\n");
}

// Serves the test clip from a throwaway local origin on an ephemeral port, so the pull handler
// fetches it over real HTTP.
TEST_F(HandlersTest, PullIngestsOrReportsTheFailure) {
  const std::string clip = ReadFile(testutil::TestClip());
  httpcore::Router router;
  router.Handle("GET /clip.mp4", [&](httpcore::ResponseWriter& w, httpcore::Request&) { (void)w.Write(clip); });
  httpcore::Server origin({}, router.AsHandler(), logging::Logger());
  ASSERT_FALSE(origin.Listen("127.0.0.1:0"));
  std::thread serving([&] { (void)origin.Serve(); });
  std::string base = "http://" + origin.Addr();

  // By the time the 202 answer arrives the asset already reads "ready", so the pull and ingest
  // finish within the request.
  auto pulled = Call(w_->a, "POST", "/v1/assets/pull", R"({"name":"remote","url":")" + base + R"(/clip.mp4"})");
  ASSERT_EQ(pulled.status, 202) << pulled.body;
  Uuid id = Uuid::Parse(Member(pulled, "asset_id")).value();
  EXPECT_EQ(AssetStatus(w_->a, id), "ready");

  // No name is given here and the request still reaches the fetch; the origin's 404 comes back as
  // a 502 carrying the ingest error text.
  auto missing = Call(w_->a, "POST", "/v1/assets/pull", R"({"url":")" + base + R"(/gone.mp4"})");
  EXPECT_EQ(missing.status, 502);
  EXPECT_EQ(Member(missing, "error"), "ingest: pull status 404");
  EXPECT_EQ(Member(Call(w_->a, "POST", "/v1/assets/pull", R"({"name":"x"})"), "error"), "url required");
  EXPECT_EQ(Member(Call(w_->a, "POST", "/v1/assets/pull", R"({"url":5})"), "error"), "invalid body");
  EXPECT_EQ(Member(Call(w_->a, "POST", "/v1/assets/pull", "not json"), "error"), "invalid body");

  // The successful pull is audited under tenant a's user, with the pulled URL in metadata and the
  // asset id as target.
  auto trail = Body(Call(w_->a, "GET", "/v1/audit"));
  bool logged = false;
  for (const auto& e : trail.at("audit").as_array()) {
    if (e.at("action") == "asset.pull" && S(e.at("target")) == id.String()) {
      logged = S(e.at("metadata").at("url")) == base + "/clip.mp4" && S(e.at("actor_id")) == w_->a.user.String();
    }
  }
  EXPECT_TRUE(logged);
  (void)origin.Shutdown(Clock::now() + 5s);
  serving.join();
}

TEST_F(HandlersTest, UploadsThroughTheApiBecomeReadyAssets) {
  // Even OPTIONS on the upload route requires credentials.
  auto options = Do(w_->server->addr(), "OPTIONS", "/v1/uploads/");
  ASSERT_TRUE(options.ok());
  EXPECT_EQ(options->status, 401);
  // PUT is not a TUS method, so the handler answers 405 with an empty body.
  auto put = Call(w_->a, "PUT", "/v1/uploads/abc", "", "Tus-Resumable: 1.0.0\r\n");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.body, "");

  const std::string clip = ReadFile(testutil::TestClip());
  // Creation-with-upload: the whole clip rides in the POST body with its Upload-Length, so one
  // request both creates the upload and completes it.
  auto create = [&](const World::Tenant& as, const Uuid& named) {
    std::string meta = tus::EncodeMetadata({{"tenant_id", named.String()}, {"filename", "upload.mp4"}});
    return Call(as, "POST", "/v1/uploads/", clip,
                "Tus-Resumable: 1.0.0\r\nUpload-Length: " + std::to_string(clip.size()) + "\r\nUpload-Metadata: " +
                    meta + "\r\nContent-Type: application/offset+octet-stream\r\n");
  };
  // Metadata naming another tenant than the caller's token is refused with 403.
  auto foreign = create(w_->a, w_->b.id);
  EXPECT_EQ(foreign.status, 403);

  auto done = create(w_->a, w_->a.id);
  ASSERT_EQ(done.status, 201) << done.body;
  // An offset equal to the clip size means the upload was received in full.
  EXPECT_EQ(done.header.Get("Upload-Offset"), std::to_string(clip.size()));
  // The completion thread has taken the upload; ingest finishes shortly.
  bool ready = false;
  std::string listing;
  // Polls for up to 200 × 50 ms = 10 s until the uploaded asset is ready and probed as h264.
  for (int i = 0; i < 200 && !ready; ++i) {
    std::this_thread::sleep_for(50ms);
    // Kept as raw text only to print in the failure message; the parsed listing is fetched by the
    // next call.
    listing = Call(w_->a, "GET", "/v1/assets?limit=200").body;
    auto assets = Body(Call(w_->a, "GET", "/v1/assets?limit=200"));
    for (const auto& a : assets.at("assets").as_array()) {
      if (a.at("name") == "upload.mp4") ready = a.at("status") == "ready" && a.at("video_codec") == "h264";
    }
  }
  EXPECT_TRUE(ready) << listing;
  // Waits up to 100 × 20 ms for the upload files to be removed.
  for (int i = 0; i < 100 && !fs::is_empty(w_->dir / "uploads"); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(fs::is_empty(w_->dir / "uploads"));  // data file and sidecar removed
}

TEST_F(HandlersTest, WebhooksEventsAuditAndVersion) {
  auto created = Call(w_->a, "POST", "/v1/webhooks", R"({"url":"https://hooks.example/in"})");
  ASSERT_EQ(created.status, 201) << created.body;
  std::string secret = Member(created, "secret");
  // The secret is shown only in this creation response; 43 URL-safe characters match 32 random
  // bytes.
  EXPECT_TRUE(apitest::IsURLBase64(secret, 43)) << secret;
  std::string id = Member(created, "id");
  EXPECT_EQ(Member(Call(w_->a, "POST", "/v1/webhooks", R"({"events":["job.failed"]})"), "error"), "url required");
  EXPECT_EQ(Member(Call(w_->a, "POST", "/v1/webhooks", R"({"url":"x","events":"job.failed"})"), "error"),
            "invalid body");

  auto list = Call(w_->a, "GET", "/v1/webhooks");
  ASSERT_EQ(list.status, 200);
  // Listing webhooks never exposes the secret anywhere in the body.
  EXPECT_EQ(list.body.find(secret), std::string::npos);
  bool shown = false;
  auto hooks = Body(list);
  for (const auto& h : hooks.at("webhooks").as_array()) {
    if (S(h.at("id")) != id) continue;
    shown = true;
    EXPECT_EQ(Keys(h.as_object()), (std::vector<std::string>{"active", "created_at", "events", "id", "url"}));
    // A webhook created without events lists an empty events array and starts active.
    EXPECT_TRUE(h.at("events").as_array().empty());
    EXPECT_TRUE(h.at("active").as_bool());
  }
  EXPECT_TRUE(shown);
  EXPECT_TRUE(Body(Call(w_->b, "GET", "/v1/webhooks")).at("webhooks").as_array().empty());

  std::string unknown = Uuid::NewRandom().value().String();
  auto deleted = Call(w_->a, "DELETE", "/v1/webhooks/" + unknown);
  // Deleting an id that matches no webhook still answers 204 with no body, and the audit check
  // below shows it is still recorded.
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");
  EXPECT_EQ(Member(Call(w_->a, "DELETE", "/v1/webhooks/zzz"), "error"), "invalid id");

  // Emitting directly through the emitter shows that the events endpoint returns the stored event,
  // with its payload as a JSON object.
  ASSERT_FALSE(w_->emitter->Emit(w_->ctx, w_->a.id, events::kJobFailed, {{"job_id", "j"}}));
  auto evs = Body(Call(w_->a, "GET", "/v1/events?limit=5")).at("events").as_array();
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(Keys(evs[0].as_object()), (std::vector<std::string>{"created_at", "id", "payload", "type"}));
  EXPECT_TRUE(evs[0].at("payload").is_object());
  EXPECT_EQ(evs[0].at("payload").at("job_id"), "j");

  auto trail = Body(Call(w_->a, "GET", "/v1/audit")).at("audit").as_array();
  bool create_logged = false, delete_logged = false;
  for (const auto& e : trail) {
    if (e.at("action") == "webhook.create" && S(e.at("target")) == id) create_logged = e.at("metadata").at("url") == "https://hooks.example/in";
    // The delete entry carries null metadata, while the create entry keeps the webhook URL.
    if (e.at("action") == "webhook.delete" && S(e.at("target")) == unknown) delete_logged = e.at("metadata").is_null();
  }
  EXPECT_TRUE(create_logged);
  EXPECT_TRUE(delete_logged);
  // Tenant b's trail stays empty: a's entries are not visible to it.
  EXPECT_TRUE(Body(Call(w_->b, "GET", "/v1/audit")).at("audit").as_array().empty());

  // The version route needs credentials like the others; this setup reports channel "manual" and
  // no update available.
  auto version = Call(w_->a, "GET", "/v1/system/version");
  EXPECT_EQ(Keys(Body(version)), (std::vector<std::string>{"channel", "update_available", "version"}));
  EXPECT_EQ(Body(version).at("channel"), "manual");
  EXPECT_FALSE(Body(version).at("update_available").as_bool());
  auto anonymous = Do(w_->server->addr(), "GET", "/v1/system/version");
  ASSERT_TRUE(anonymous.ok());
  EXPECT_EQ(Member(*anonymous, "error"), "missing credentials");
}

}  // namespace
}  // namespace selvarinth::httpserver
