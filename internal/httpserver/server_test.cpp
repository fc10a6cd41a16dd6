/*
 * Checks the API server in two ways: by running the built binary as a child process and reading
 * its JSON log lines on standard output, and by calling the server's handler in process or running
 * the server on a thread. Every server here binds port 0, so each test learns the real address
 * from the "http server listening" record. All process tests share one temporary storage directory
 * and one test database, each created on first use and kept for the whole run.
 */
#include "internal/httpserver/server.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <regex>
#include <thread>

#include "internal/httpcore/rawclient.h"
#include "internal/httpcore/recorder.h"
#include "internal/pgtest/pgtest.h"
#include "internal/testutil/env.h"
#include "internal/testutil/process.h"
#include "internal/version/version.h"

const selvarinth::embed::Tree& spaTestTree();

namespace selvarinth::httpserver {
namespace {

using namespace std::chrono_literals;
using httpcore::rawclient::Do;
using testutil::BaseEnv;
using testutil::Process;

// The address from the "http server listening" record.
std::string ListeningAddr(const std::string& line) {
  // Throws from boost::json when the line is not a JSON object with a string "addr", so callers
  // pass only lines that matched the listening message.
  return std::string(boost::json::parse(line).as_object().at("addr").as_string());
}

std::string StorageRoot() {
  // The static initializer runs once per process, and later calls return the same directory;
  // ApiEnv puts the storage and upload folders under it.
  static const std::string root = [] {
    char tmpl[] = "/tmp/selvarinth-apitest-XXXXXX";
    return std::string(mkdtemp(tmpl));
  }();
  return root;
}

// A database of its own for the API processes of these tests (they migrate it).
const std::string& DatabaseURL() {
  // Created on the first call only. On failure the whole test binary exits with status 1, because
  // no process test can run without a database.
  static pgtest::Database* db = [] {
    auto created = pgtest::Database::Create();
    if (!created.ok()) {
      std::fprintf(stderr, "test database: %s\n", created.error().message().c_str());
      std::exit(1);
    }
    return new pgtest::Database(std::move(*created));  // dropped with the server at the end of the run
  }();
  return db->AdminURL();
}

std::map<std::string, std::string> ApiEnv(std::map<std::string, std::string> extra = {}) {
  // Port 0 lets the system pick a free port, so the tests read the real address from the log
  // rather than assume one.
  std::map<std::string, std::string> env{{"SELVARINTH_HTTP_ADDR", "127.0.0.1:0"},
                                         {"SELVARINTH_DATABASE_URL", DatabaseURL()},
                                         {"SELVARINTH_JWT_SECRET", "test-jwt-secret"},
                                         {"SELVARINTH_PLAYBACK_SECRET", "test-playback-secret"},
                                         {"SELVARINTH_REDIS_URL", testutil::RedisURL(4)},
                                         {"SELVARINTH_STORAGE_LOCAL_ROOT", StorageRoot() + "/storage"},
                                         {"SELVARINTH_UPLOAD_TMP_DIR", StorageRoot() + "/uploads"}};
  // Entries in `extra` replace the defaults, so a case can blank a required value:
  // {"SELVARINTH_JWT_SECRET", ""} keeps the key present but empty.
  for (auto& [k, v] : extra) env[k] = v;
  return BaseEnv(env);
}

TEST(ApiProcess, ServesHealthAndVersionThenStopsCleanlyOnSigterm) {
  Process api(SELVARINTH_API_BIN, {}, ApiEnv());
  // Waits up to 10 s for the startup record, which must carry the same version string that this
  // test binary links in.
  auto starting = api.WaitForLine("starting selvarinth-api", 10s);
  ASSERT_TRUE(starting) << api.Stdout() << api.Stderr();
  EXPECT_NE(starting->find("\"version\":\"" + version::Version() + "\""), std::string::npos);
  auto listening = api.WaitForLine("http server listening", 10s);
  ASSERT_TRUE(listening) << api.Stdout() << api.Stderr();
  std::string addr = ListeningAddr(*listening);

  auto health = Do(addr, "GET", "/healthz");
  ASSERT_TRUE(health.ok()) << health.error().message();
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(health->header.Get("Content-Type"), "application/json");
  // A request without X-Request-ID still gets one in the answer; the next request shows that a
  // given ID is echoed back unchanged.
  EXPECT_FALSE(health->header.Get("X-Request-ID").empty());

  auto ver = Do(addr, "GET", "/version", "X-Request-ID: abc-123\r\n");
  ASSERT_TRUE(ver.ok());
  EXPECT_EQ(ver->body, "{\"version\":\"" + version::Version() + "\"}\n");
  EXPECT_EQ(ver->header.Get("X-Request-ID"), "abc-123");

  // HEAD on the GET-only health route is answered with 200.
  auto head = Do(addr, "HEAD", "/healthz");
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head->status, 200);

  // Without a web UI, an unknown path falls to the default not-found answer.
  auto missing = Do(addr, "GET", "/nowhere.js");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found\n");

  // SIGTERM must lead to a graceful stop: exit status 0 within 10 s and a shutdown record in the
  // log.
  api.Signal(SIGTERM);
  auto status = api.Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << api.Stdout();
  EXPECT_NE(api.Stdout().find("http server shutting down"), std::string::npos);
}

TEST(ApiProcess, StartUpFailuresEndWithTheirStatus) {
  // Each case starts the binary with one bad setting and expects it to exit on its own, with no
  // signal sent.
  struct Case {
    std::map<std::string, std::string> env;
    int status;
    const char* out;  // expected in standard output (the log)
    const char* err;  // expected in standard error
  } cases[] = {
      {ApiEnv({{"SELVARINTH_LOG_LEVEL", "INFO"}}), 2, "",
       "invalid log level \"INFO\" (want debug|info|warn|error)\n"},
      {ApiEnv({{"SELVARINTH_LOG_FORMAT", "xml"}}), 2, "", "invalid log format \"xml\" (want json|text)\n"},
      {ApiEnv({{"SELVARINTH_JWT_SECRET", ""}}), 1,
       "\"msg\":\"missing required secret\",\"err\":\"config: SELVARINTH_JWT_SECRET must be set\"", ""},
      {ApiEnv({{"SELVARINTH_PLAYBACK_SECRET", ""}}), 1,
       "\"msg\":\"missing required secret\",\"err\":\"config: SELVARINTH_PLAYBACK_SECRET must be set\"", ""},
      {ApiEnv({{"SELVARINTH_TRUSTED_PROXIES", "10.0.0.0/8, proxy.local"}}), 1,
       "\"msg\":\"invalid trusted proxies\",\"err\":\"netutil: invalid trusted proxy \\\"proxy.local\\\"\"", ""},
      {ApiEnv({{"SELVARINTH_DATABASE_URL", "postgres://postgres@127.0.0.1:1/none?sslmode=disable"}}), 1,
       "\"msg\":\"database connect failed\",\"err\":\"db: ping: ", ""},
      {ApiEnv({{"SELVARINTH_REDIS_URL", "redis://127.0.0.1:1/0"}}), 1, "\"msg\":\"redis connect failed\",\"err\":\"redis: ping: ", ""},
      {ApiEnv({{"SELVARINTH_REDIS_URL", "http://nowhere"}}), 1, "\"msg\":\"redis connect failed\"", ""},
      {ApiEnv({{"SELVARINTH_STORAGE_BACKEND", "ftp"}}), 1, "\"msg\":\"storage init failed\"", ""},
      {ApiEnv({{"SELVARINTH_JWT_SECRET", ""}, {"SELVARINTH_REDIS_URL", "redis://127.0.0.1:1/0"}}), 1,
       "\"msg\":\"missing required secret\"", ""},  // secrets are checked before any connection
      {ApiEnv({{"SELVARINTH_HTTP_ADDR", "127.0.0.1:99999"}}), 1, "\"msg\":\"server exited with error\"", ""},
  };
  for (const auto& c : cases) {
    Process api(SELVARINTH_API_BIN, {}, c.env);
    // Wait gives no value if the process is still running after 10 s, which fails the case.
    auto status = api.Wait(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, c.status) << api.Stdout() << api.Stderr();
    // An empty `out` is found in any output, so cases with "" check only the status and standard
    // error.
    EXPECT_NE(api.Stdout().find(c.out), std::string::npos) << api.Stdout();
    // Standard error is compared whole only when the case names an expected text.
    if (*c.err) {
      EXPECT_EQ(api.Stderr(), c.err);
    }
    // Status 2 marks an invalid log setting, rejected before any logger exists, so nothing may
    // reach standard output.
    if (c.status == 2) {
      EXPECT_EQ(api.Stdout(), "");  // no logger yet
    }
  }
}

TEST(ApiServer, WithoutWebUIOtherMethodsGet405AndOtherPaths404) {
  // Built in process with empty Deps and no web UI. The handler is called directly with a
  // recorder, so no socket is opened.
  auto server = New("127.0.0.1:0", logging::Logger(), Deps{});
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* allow;
    const char* body;
  } cases[] = {
      {"POST", "/healthz", 405, "GET, HEAD", "Method Not Allowed\n"},
      {"GET", "/jobs/123", 404, "", "404 page not found\n"},
      {"GET", "/healthz", 200, "", "{\"status\":\"ok\"}\n"},
  };
  for (const auto& c : cases) {
    httpcore::Recorder w;
    httpcore::TestRequest t(c.method, c.path);
    server->handler()(w, t.req);
    EXPECT_EQ(w.status, c.status) << c.method << " " << c.path;
    // Allow is set only on the 405 answer; the other cases expect it empty.
    EXPECT_EQ(w.header.Get("Allow"), c.allow) << c.method << " " << c.path;
    EXPECT_EQ(w.body, c.body) << c.method << " " << c.path;
  }
}

TEST(ApiServer, WebUIAtTheRootAndApiRoutesFirst) {
  // The server thread writes log lines while the test thread reads them during polling, so both
  // sides go through `mu`.
  std::vector<std::string> lines;
  std::mutex mu;
  auto logger = logging::New("info", "json", [&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  ASSERT_TRUE(logger.ok());
  Deps deps;
  deps.WebUI = &spaTestTree();
  auto server = New("127.0.0.1:0", *logger, deps);
  auto [ctx, cancel] = WithCancel(Context());
  Error run_result;
  // Run blocks until `ctx` is cancelled, so it runs on its own thread and keeps its result for the
  // check after join.
  std::thread running([&] { run_result = server->Run(ctx); });
  std::string addr;
  // Polls every 10 ms, up to 200 times (about 2 s), for the listening record that carries the
  // chosen port.
  for (int i = 0; i < 200 && addr.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    std::lock_guard lock(mu);
    for (const auto& l : lines) {
      if (l.find("http server listening") != std::string::npos) addr = ListeningAddr(l);
    }
  }
  ASSERT_FALSE(addr.empty());
  // With the web UI present, a dotless path that no API route matches gets the application's index
  // page.
  auto route = Do(addr, "GET", "/jobs/123");
  ASSERT_TRUE(route.ok());
  EXPECT_EQ(route->status, 200);
  EXPECT_NE(route->body.find("Control Room"), std::string::npos);
  // A missing file whose name has a dot gets 404, not the index page.
  auto asset = Do(addr, "GET", "/missing.js");
  ASSERT_TRUE(asset.ok());
  EXPECT_EQ(asset->status, 404);
  auto health = Do(addr, "GET", "/healthz");
  ASSERT_TRUE(health.ok());
  EXPECT_EQ(health->body, "{\"status\":\"ok\"}\n");
  auto post = Do(addr, "POST", "/healthz");  // the web UI takes every other method and path
  ASSERT_TRUE(post.ok());
  EXPECT_EQ(post->status, 200);
  // Cancelling the context stops Run; after join it must report success.
  cancel();
  running.join();
  EXPECT_TRUE(run_result.ok()) << run_result.message();
}

}  // namespace
}  // namespace selvarinth::httpserver
