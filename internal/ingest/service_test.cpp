// Ingest against real PostgreSQL (as selvarinth_app), a local object store,
// ffprobe, and a local HTTP server for pulls.
#include "internal/ingest/service.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/httpcore/router.h"
#include "internal/httpcore/server.h"
#include "internal/ingest/tus_handler.h"
#include "internal/pgtest/pgtest.h"
#include "internal/testutil/media.h"

namespace selvarinth::ingest {
namespace {

namespace fs = std::filesystem;
using db::Uuid;

// Reads the whole file as raw bytes; a path that cannot be opened yields an empty string.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A function-local static, so testutil::TestClip runs only on the first call and every later test
// reuses the same path.
const fs::path& Clip() {
  static const fs::path path = testutil::TestClip();
  return path;
}

class IngestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)Clip();  // made before TMPDIR moves below
    // The directory name carries the process id and the test name, so parallel test processes and
    // successive tests never share a work area; remove_all clears whatever an earlier run left
    // under the same name.
    work_ = fs::temp_directory_path() / ("selvarinth-ingest-test-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(work_);
    // TMPDIR is pointed at this directory next, so any temporary copy ingest makes lands here,
    // where TempDirEmpty can check afterwards that none was left behind.
    fs::create_directories(work_ / "tmp");
    ::setenv("TMPDIR", (work_ / "tmp").c_str(), 1);
    // Each test gets a fresh, migrated database, and the pool connects through AppURL, the
    // application role rather than the owner.
    auto d = pgtest::Database::CreateMigrated();
    ASSERT_TRUE(d.ok()) << d.error().message();
    db_.emplace(std::move(*d));
    auto app = db::Connect(ctx_, db_->AppURL());
    ASSERT_TRUE(app.ok()) << app.error().message();
    pool_ = std::move(*app);
    store_.emplace(*pool_);
    auto t = store_->Queries().CreateTenant(ctx_, "acme", "acme");
    ASSERT_TRUE(t.ok());
    tenant_ = t->ID;
    auto backend = storage::NewLocal((work_ / "objects").string());
    ASSERT_TRUE(backend.ok()) << backend.error().message();
    backend_ = std::move(*backend);
    // Events go through the store, so EventPayloads can read them back with ListEvents.
    emitter_.emplace(*store_, nullptr);
    // The Service keeps pointers to store_, backend_ and emitter_. svc_ is declared last, so it is
    // destroyed first and never outlives them.
    svc_.emplace(*store_, *backend_, &*emitter_);
  }
  void TearDown() override {
    ::unsetenv("TMPDIR");
    fs::remove_all(work_);
  }

  // Reads the row inside a tenant transaction. A failure is only an EXPECT, so the test goes on
  // with a default-constructed row.
  sqlcgen::Asset Asset(const Uuid& id) {
    sqlcgen::Asset row;
    Error e = store_->WithTenantTx(ctx_, tenant_, [&](sqlcgen::Queries& q) -> Error {
      auto a = q.GetAsset(ctx_, id, tenant_);
      if (!a.ok()) return a.error();
      row = *a;
      return Error();
    });
    EXPECT_FALSE(e) << e.message();
    return row;
  }

  // Each event becomes "type payload", up to the first 50 (offset 0), which lets a test compare
  // the whole event log with a single EXPECT_EQ.
  std::vector<std::string> EventPayloads() {
    std::vector<std::string> out;
    Error e = store_->WithTenantTx(ctx_, tenant_, [&](sqlcgen::Queries& q) -> Error {
      auto evs = q.ListEvents(ctx_, tenant_, 50, 0);
      if (!evs.ok()) return evs.error();
      for (const auto& ev : *evs) out.push_back(ev.Type + " " + ev.Payload);
      return Error();
    });
    EXPECT_FALSE(e) << e.message();
    return out;
  }

  bool TempDirEmpty() { return fs::is_empty(work_ / "tmp"); }

  Context ctx_;
  fs::path work_;
  std::optional<pgtest::Database> db_;
  std::unique_ptr<db::Pool> pool_;
  std::optional<store::Store> store_;
  storage::BackendPtr backend_;
  std::optional<events::Emitter> emitter_;
  std::optional<Service> svc_;
  Uuid tenant_;
};

TEST_F(IngestTest, UploadedBytesAreStoredProbedAndReady) {
  auto asset = svc_->CreateAsset(ctx_, tenant_, "clip.mp4");
  ASSERT_TRUE(asset.ok()) << asset.error().message();
  EXPECT_EQ(asset->Status, "created");
  auto src = storage::OpenFile(Clip().string());
  ASSERT_TRUE(src.ok());
  // The announced length is the real file size, so SizeBytes must match it exactly below.
  std::int64_t size = std::int64_t(fs::file_size(Clip()));
  Error err = svc_->IngestReader(ctx_, **src, size, ".mp4", tenant_, asset->ID);
  ASSERT_FALSE(err) << err.message();

  auto row = Asset(asset->ID);
  EXPECT_EQ(row.Status, "ready");
  EXPECT_EQ(row.Error, "");
  EXPECT_EQ(row.SourceKey, sourceKey(tenant_, asset->ID, ".mp4"));
  // These values describe the clip that testutil::TestClip provides: 160x120, h264 video, aac
  // audio, about one second long.
  EXPECT_EQ(row.Width, 160);
  EXPECT_EQ(row.Height, 120);
  EXPECT_EQ(row.VideoCodec, "h264");
  EXPECT_EQ(row.AudioCodec, "aac");
  ASSERT_TRUE(row.DurationSecs.has_value());
  EXPECT_NEAR(*row.DurationSecs, 1.0, 0.2);
  EXPECT_EQ(row.SizeBytes, size);
  EXPECT_NE(row.Metadata.find("\"streams\""), std::string::npos);
  // The stored object is the source, byte for byte.
  auto stored = backend_->Get(ctx_, row.SourceKey);
  ASSERT_TRUE(stored.ok());
  auto bytes = storage::ReadAll(**stored);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes, ReadFile(Clip()));
  // Exactly one event, with the asset id as its only payload member.
  EXPECT_EQ(EventPayloads(), std::vector<std::string>{"asset.ingested {\"asset_id\": \"" + asset->ID.String() + "\"}"});
  // The temporary probe copy was removed after a successful ingest.
  EXPECT_TRUE(TempDirEmpty());
}

TEST_F(IngestTest, UnprobeableSourceFailsTheAssetWithTheProbeError) {
  auto asset = svc_->CreateAsset(ctx_, tenant_, "notes.txt");
  ASSERT_TRUE(asset.ok());
  auto src = storage::StringReader("these are not video frames");
  // -1 announces an unknown length; the source is stored and then fails at the probe step.
  Error err = svc_->IngestReader(ctx_, *src, -1, ".txt", tenant_, asset->ID);
  ASSERT_TRUE(err);
  // The prefix shows the error wrapped in layers, from ingest down to the ffprobe failure.
  EXPECT_TRUE(err.message().starts_with("ingest: probe: probe: ffprobe failed: ")) << err.message();
  auto row = Asset(asset->ID);
  EXPECT_EQ(row.Status, "failed");
  EXPECT_EQ(row.Error, err.message());
  EXPECT_EQ(row.SourceKey, sourceKey(tenant_, asset->ID, ".txt"));  // stored before the probe failed
  // A failed ingest emits no event.
  EXPECT_TRUE(EventPayloads().empty());
  EXPECT_TRUE(TempDirEmpty());
}

TEST_F(IngestTest, PullsFollowTheirOutcome) {
  const std::string clip = ReadFile(Clip());
  httpcore::Router router;
  // The handler writes the body without setting a status, so the response goes out with the
  // default 200.
  router.Handle("GET /media/clip.mp4", [&](httpcore::ResponseWriter& w, httpcore::Request&) { (void)w.Write(clip); });
  router.Handle("GET /moved", [](httpcore::ResponseWriter& w, httpcore::Request&) {
    w.Header().Set("Location", "/media/clip.mp4");
    // A relative Location, so the pull has to resolve the redirect against the request URL.
    w.WriteHeader(302);
  });
  httpcore::Server server({}, router.AsHandler(), logging::Logger());
  // Port 0 lets the system pick a free port; Addr then reports the address actually bound.
  ASSERT_FALSE(server.Listen("127.0.0.1:0"));
  // Serve blocks on its own thread until the Shutdown below, and the thread is joined after that.
  std::thread serving([&] { (void)server.Serve(); });
  std::string base = "http://" + server.Addr();

  // Each case gives the URL, the prefix the error must start with (empty means success), the
  // expected asset status and the expected ending of the source key.
  struct Case {
    std::string url;
    std::string error_prefix;  // empty: success
    std::string status;
    std::string key_suffix;
  } cases[] = {
      {base + "/media/clip.mp4", "", "ready", "source.mp4"},
      {base + "/moved", "", "ready", "source.bin"},  // the extension comes from the URL as given
      {base + "/media/missing.mp4", "ingest: pull status 404", "failed", ""},
      {"file:///etc/passwd", "ingest: pull: ", "failed", ""},
      {"gopher://127.0.0.1/x", "ingest: pull: ", "failed", ""},
      {"http://[::1", "ingest: build request: ", "failed", ""},
  };
  for (const auto& c : cases) {
    auto [id, err] = svc_->PullFromURL(ctx_, "pulled", c.url, tenant_);
    // The id is nonzero for every case, including the failing ones: the asset is created before
    // the URL is fetched, so every failure is readable on the row.
    ASSERT_FALSE(id.IsZero()) << c.url;
    auto row = Asset(id);
    EXPECT_EQ(row.Status, c.status) << c.url;
    EXPECT_EQ(row.Name, "pulled");
    if (c.error_prefix.empty()) {
      EXPECT_FALSE(err) << c.url << ": " << err.message();
      // Only the suffix is checked; the rest of the key follows sourceKey.
      EXPECT_TRUE(row.SourceKey.ends_with(c.key_suffix)) << row.SourceKey;
    } else {
      ASSERT_TRUE(err) << c.url;
      EXPECT_TRUE(err.message().starts_with(c.error_prefix)) << c.url << ": " << err.message();
      // The error stored on the asset is the exact text that was returned.
      EXPECT_EQ(row.Error, err.message());
    }
  }
  // No pull, failed or not, leaves a temporary file behind.
  EXPECT_TRUE(TempDirEmpty());
  (void)server.Shutdown(Clock::now() + std::chrono::seconds(5));
  serving.join();
}

TEST_F(IngestTest, CompletedUploadsAreIngestedAndCleanedUp) {
  fs::path uploads = work_ / "uploads";
  fs::create_directories(uploads);
  // Creates a data file plus its ".info" sidecar, the pair that onComplete deletes after ingest.
  auto make_upload = [&](const std::string& id) {
    fs::copy_file(Clip(), uploads / id);
    std::ofstream(uploads / (id + ".info")) << "{}";
    return (uploads / id).string();
  };

  // A tenant id that does not parse: nothing happens, the files stay.
  tus::CompletedUpload bad{"bad", 10, {{"tenant_id", "not-a-uuid"}, {"filename", "x.mp4"}}, make_upload("bad"), ""};
  // The tenant id does not parse, so onComplete returns before it creates an asset or deletes
  // anything.
  onComplete(*svc_, bad);
  EXPECT_TRUE(fs::exists(uploads / "bad"));
  EXPECT_TRUE(fs::exists(uploads / "bad.info"));

  std::int64_t size = std::int64_t(fs::file_size(Clip()));
  // keyExt keeps the case of the file name, so the key ends in "/source.MOV".
  tus::CompletedUpload good{"good", size, {{"tenant_id", tenant_.String()}, {"filename", "Holiday.MOV"}},
                            make_upload("good"), tenant_.String()};
  onComplete(*svc_, good);
  EXPECT_FALSE(fs::exists(uploads / "good"));
  EXPECT_FALSE(fs::exists(uploads / "good.info"));
  std::vector<sqlcgen::Asset> assets;
  Error e = store_->WithTenantTx(ctx_, tenant_, [&](sqlcgen::Queries& q) -> Error {
    auto list = q.ListAssets(ctx_, tenant_, 10, 0);
    if (!list.ok()) return list.error();
    assets = *list;
    return Error();
  });
  ASSERT_FALSE(e);
  // One asset only: the upload with the bad tenant id created none.
  ASSERT_EQ(assets.size(), 1u);
  EXPECT_EQ(assets[0].Name, "Holiday.MOV");
  EXPECT_EQ(assets[0].Status, "ready");
  EXPECT_TRUE(assets[0].SourceKey.ends_with("/source.MOV"));
}

}  // namespace
}  // namespace selvarinth::ingest
