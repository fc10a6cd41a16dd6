/*
 * Exercises the tus upload server end to end through real loopback HTTP. Each test builds an
 * Uploads fixture. The fixture starts an HTTP server with the tus handler mounted at /files/ and
 * sends raw requests to it. Tests then check statuses, headers, JSON error bodies, the files left
 * in the upload directory and the completion callbacks. The fixture records every handed-over
 * upload under a mutex and condition variable, because the server reports completions on another
 * thread and tests must wait for them. The small helpers build header lines that end in CRLF, so
 * they can be concatenated into a raw header block.
 */
#include "internal/tus/server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "internal/httpcore/rawclient.h"
#include "internal/httpcore/server.h"
#include "internal/json/writer.h"

namespace selvarinth::tus {
namespace {

namespace fs = std::filesystem;
namespace raw = httpcore::rawclient;
using namespace std::chrono_literals;

// Two distinct tenant ids. kTenantA is the caller's tenant whenever a request carries no X-Owner
// header.
constexpr char kTenantA[] = "6f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr char kTenantB[] = "0a9b8c7d-6e5f-4a3b-9c2d-1e0f9a8b7c6d";
constexpr char kTus[] = "Tus-Resumable: 1.0.0\r\n";
constexpr char kStream[] = "Content-Type: application/offset+octet-stream\r\n";

// Builds a complete Upload-Metadata header line. tenant_id is always present and filename is added
// only when non-empty, so a test can vary the filename without dropping the tenant.
std::string MetaLine(std::string_view tenant, std::string_view filename = "") {
  Metadata m{{"tenant_id", std::string(tenant)}};
  if (!filename.empty()) m.emplace("filename", filename);
  return "Upload-Metadata: " + EncodeMetadata(m) + "\r\n";
}

// Builds the error body the server is expected to send, using the same JSON string escaping. For
// example, message `x` gives {"error":"x"} followed by a newline.
std::string ErrorBody(std::string_view message) {
  std::string out = "{\"error\":";
  json::AppendString(out, message);
  return out + "}\n";
}

// Reads the whole file as bytes, so stored upload data can be compared exactly, including non-text
// bytes.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The defaults are long, so only tests that shrink them ever hit a timeout. read_timeout and
// lock_wait go to the tus Options, and http_read_timeout goes to the HTTP server itself.
struct Tuning {
  std::chrono::milliseconds read_timeout = 60s;
  std::chrono::milliseconds lock_wait = 5s;
  std::chrono::milliseconds http_read_timeout = 30s;
};

// One tus server, mounted at /files/, behind the real HTTP server on a
// loopback port. The caller's tenant is the "X-Owner" header (tenant A
// when absent). Completed uploads are recorded; `hook` runs first.
class Uploads {
 public:
  // mkdtemp gives each fixture its own directory, so tests never share files. The uploads
  // subdirectory inside it is not created here.
  explicit Uploads(Tuning setup = {}) {
    std::string tmpl = (fs::temp_directory_path() / "selvarinth-tus-test-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    dir_ = root_ + "/uploads";
    Options opts;
    opts.dir = dir_;
    opts.base_path = "/files/";
    // Only the presence of the header is checked. A request that sends "X-Owner: " with an empty
    // value therefore has an empty owner, which the refusal tests expect to get 401.
    opts.owner = [](const httpcore::Request& r) {
      return r.header.Has("X-Owner") ? std::string(r.header.Get("X-Owner")) : std::string(kTenantA);
    };
    // The hook runs before mu_ is taken. A hook that blocks, as in
    // HandOverWaitsForTheCompletionThread, therefore never holds up Completed or CompletedAtMost.
    // notify_all wakes any waiter so it can recheck the count.
    opts.on_complete = [this](const CompletedUpload& u) {
      if (hook) hook(u);
      std::lock_guard lock(mu_);
      done_.push_back(u);
      cv_.notify_all();
    };
    opts.read_timeout = setup.read_timeout;
    opts.lock_wait = setup.lock_wait;
    auto s = Server::New(std::move(opts));
    // EXPECT rather than ASSERT, because a constructor cannot return early from a test. A failure
    // is reported and the test carries on.
    EXPECT_TRUE(s.ok()) << s.error().message();
    tus_ = std::move(*s);
    httpcore::ServerOptions http;
    http.read_timeout = setup.http_read_timeout;
    http_ = std::make_unique<httpcore::Server>(http, tus_->AsHandler(), logging::Logger());
    // Listen returns an error value that is false on success. Port 0 lets the system pick a free
    // port, and addr() reads it back.
    EXPECT_FALSE(http_->Listen("127.0.0.1:0"));
    // Serve blocks, so it runs on its own thread until the destructor shuts it down.
    serving_ = std::thread([this] { (void)http_->Serve(); });
  }
  // The order matters. Serving stops within a 5-second deadline and the thread is joined. The HTTP
  // server, which was given tus_'s handler, is released before tus_. The temporary tree goes last.
  ~Uploads() {
    (void)http_->Shutdown(Clock::now() + 5s);
    serving_.join();
    http_.reset();
    tus_.reset();
    fs::remove_all(root_);
  }

  std::string addr() const { return http_->Addr(); }
  const std::string& dir() const { return dir_; }
  const std::string& root() const { return root_; }

  // A transport failure is reported and replaced by an empty Response, so later status checks fail
  // visibly instead of dereferencing a missing value.
  raw::Response Do(std::string_view method, std::string_view target, std::string_view lines = "",
                   std::string_view body = "") {
    auto r = raw::Do(addr(), method, target, lines, body);
    EXPECT_TRUE(r.ok()) << method << " " << target << ": " << r.error().message();
    return r.ok() ? std::move(*r) : raw::Response{};
  }

  // Creates an upload and returns its id.
  std::string Create(std::string_view lines, std::string_view body = "") {
    // The Location is expected to be absolute, built from the Host "test" that the raw client
    // sends. The id is the last path segment.
    auto r = Do("POST", "/files/", std::string(kTus) + std::string(lines), body);
    EXPECT_EQ(r.status, 201) << r.body;
    std::string loc(r.header.Get("Location"));
    EXPECT_TRUE(loc.starts_with("http://test/files/")) << loc;
    return loc.substr(loc.rfind('/') + 1);
  }

  // extra lets a caller append more header lines, such as Upload-Length when declaring a deferred
  // length.
  raw::Response Patch(std::string_view id, std::int64_t offset, std::string_view body, std::string_view extra = "") {
    return Do("PATCH", "/files/" + std::string(id),
              std::string(kTus) + kStream + "Upload-Offset: " + std::to_string(offset) + "\r\n" + std::string(extra),
              body);
  }

  // Returns text rather than a number, so a missing upload can be compared directly as "status
  // 404".
  std::string Offset(std::string_view id) {
    auto r = Do("HEAD", "/files/" + std::string(id), kTus);
    return r.status == 200 ? std::string(r.header.Get("Upload-Offset")) : "status " + std::to_string(r.status);
  }

  // The uploads handed over so far, once there are at least `n` (the
  // callback runs just after the hand-over, so it may lag the answer).
  std::vector<CompletedUpload> Completed(std::size_t n) {
    // Waits up to 5 seconds and returns a copy of everything recorded, which may be more than n.
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, 5s, [&] { return done_.size() >= n; })) << "waiting for " << n << " completions";
    return done_;
  }
  // True when no more than `n` uploads were handed over, judged after a
  // moment's grace for a stray one to arrive.
  bool CompletedAtMost(std::size_t n) {
    // Gives a stray completion 200 ms to appear. The result is true only if the count never
    // exceeded n in that time.
    std::unique_lock lock(mu_);
    return !cv_.wait_for(lock, 200ms, [&] { return done_.size() > n; });
  }

  // Sorted, so comparisons with expected lists do not depend on directory order.
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Set before any upload completes. It is called from the completion callback, outside mu_.
  std::function<void(const CompletedUpload&)> hook;

 private:
  std::string root_, dir_;
  std::unique_ptr<Server> tus_;
  std::unique_ptr<httpcore::Server> http_;
  std::thread serving_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_ and appended in hand-over order.
  std::vector<CompletedUpload> done_;
};

// Without an Origin header no CORS headers appear. With one, the origin is echoed back together
// with Vary: Origin. A preflight OPTIONS lists the allowed methods and request headers. An actual
// request instead gets Expose-Headers and no Allow-Methods. Credentials are never allowed in
// either case.
TEST(TusServer, OptionsAnnouncesTheProtocolAndCors) {
  Uploads s;
  auto plain = s.Do("OPTIONS", "/files/");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.header.Get("Tus-Version"), "1.0.0");
  EXPECT_EQ(plain.header.Get("Tus-Extension"), "creation,creation-with-upload,termination,concatenation,creation-defer-length");
  EXPECT_EQ(plain.header.Get("Tus-Resumable"), "1.0.0");
  EXPECT_EQ(plain.header.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(plain.header.Has("Tus-Max-Size"));
  EXPECT_FALSE(plain.header.Has("Access-Control-Allow-Origin"));
  EXPECT_EQ(plain.body, "");

  // The preflight targets an upload id that does not exist and still gets 200, so OPTIONS is
  // answered without looking the upload up.
  auto preflight = s.Do("OPTIONS", "/files/0123456789abcdef0123456789abcdef", "Origin: https://app.example\r\n");
  EXPECT_EQ(preflight.status, 200);
  EXPECT_EQ(preflight.header.Get("Access-Control-Allow-Origin"), "https://app.example");
  EXPECT_EQ(preflight.header.Get("Vary"), "Origin");
  EXPECT_EQ(preflight.header.Get("Access-Control-Allow-Methods"), "POST, HEAD, PATCH, OPTIONS, GET, DELETE");
  EXPECT_EQ(preflight.header.Get("Access-Control-Max-Age"), "86400");
  EXPECT_EQ(preflight.header.Get("Access-Control-Allow-Headers"),
            "Authorization, Origin, X-Requested-With, X-Request-ID, X-HTTP-Method-Override, Content-Type, "
            "Upload-Length, Upload-Offset, Tus-Resumable, Upload-Metadata, Upload-Defer-Length, Upload-Concat, "
            "Upload-Incomplete, Upload-Complete, Upload-Draft-Interop-Version");
  EXPECT_FALSE(preflight.header.Has("Access-Control-Expose-Headers"));
  EXPECT_FALSE(preflight.header.Has("Access-Control-Allow-Credentials"));

  // Any origin is echoed back; it does not have to match the earlier preflight's.
  auto created = s.Do("POST", "/files/",
                      std::string(kTus) + "Origin: http://other\r\nUpload-Length: 1\r\n" + MetaLine(kTenantA));
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(created.header.Get("Access-Control-Allow-Origin"), "http://other");
  EXPECT_EQ(created.header.Get("Vary"), "Origin");
  EXPECT_EQ(created.header.Get("Access-Control-Expose-Headers"),
            "Upload-Offset, Location, Upload-Length, Tus-Version, Tus-Resumable, Tus-Max-Size, Tus-Extension, "
            "Upload-Metadata, Upload-Defer-Length, Upload-Concat, Upload-Incomplete, Upload-Complete, "
            "Upload-Draft-Interop-Version");
  EXPECT_FALSE(created.header.Has("Access-Control-Allow-Methods"));
  EXPECT_FALSE(created.header.Has("Access-Control-Allow-Credentials"));
}

// Every case is refused before anything is stored, which the final Files() check confirms. The
// order of the cases shows which check wins. Unsupported methods give 405 even with a valid
// version header. An empty owner gives 401, even for OPTIONS. A missing or wrong Tus-Resumable
// gives 412 before any length check runs.
TEST(TusServer, RefusedRequestsCreateNothing) {
  Uploads s;
  const std::string some = "/files/0123456789abcdef0123456789abcdef";
  const std::string len = "Upload-Length: 5\r\n";
  const std::string meta = MetaLine(kTenantA);
  struct Case {
    std::string method, target, lines, body;
    int status;
    std::string error;  // empty: no body at all
  };
  // The length 9223372036854775808 is one past the largest int64, so overflow is refused like any
  // malformed number. A tenant_id that is missing, not a UUID, or names another tenant gives 403,
  // not 400. A final concat upload may not carry its own length. The last case sends 4 body bytes
  // against a declared length of 3, which gives 413.
  const Case cases[] = {
      {"PUT", "/files/", "", "", 405, ""},
      {"PUT", some, std::string(kTus), "", 405, ""},
      {"POST", "/files/", std::string(kTus) + "X-HTTP-Method-Override: PUT\r\n", "", 405, ""},
      {"GET", "/files/", "", "", 405, ""},
      {"POST", some, std::string(kTus) + len + meta, "", 405, ""},
      {"POST", "/files/", "X-Owner: \r\n" + std::string(kTus) + len + meta, "", 401, "missing credentials"},
      {"OPTIONS", "/files/", "X-Owner: \r\n", "", 401, "missing credentials"},
      {"POST", "/files/", len + meta, "", 412, "unsupported protocol version: Tus-Resumable must be 1.0.0"},
      {"POST", "/files/", "Tus-Resumable: 0.2.2\r\n" + len + meta, "", 412,
       "unsupported protocol version: Tus-Resumable must be 1.0.0"},
      {"DELETE", some, "", "", 412, "unsupported protocol version: Tus-Resumable must be 1.0.0"},
      {"POST", "/files/", std::string(kTus) + meta, "", 400, "missing Upload-Length or Upload-Defer-Length"},
      {"POST", "/files/", std::string(kTus) + len + "Upload-Defer-Length: 1\r\n" + meta, "", 400,
       "Upload-Length and Upload-Defer-Length exclude each other"},
      {"POST", "/files/", std::string(kTus) + "Upload-Defer-Length: 2\r\n" + meta, "", 400,
       "invalid Upload-Defer-Length: must be 1"},
      {"POST", "/files/", std::string(kTus) + "Upload-Length: -1\r\n" + meta, "", 400,
       "invalid Upload-Length: must be a non-negative integer"},
      {"POST", "/files/", std::string(kTus) + "Upload-Length: 12abc\r\n" + meta, "", 400,
       "invalid Upload-Length: must be a non-negative integer"},
      {"POST", "/files/", std::string(kTus) + "Upload-Length: +5\r\n" + meta, "", 400,
       "invalid Upload-Length: must be a non-negative integer"},
      {"POST", "/files/", std::string(kTus) + "Upload-Length: 9223372036854775808\r\n" + meta, "", 400,
       "invalid Upload-Length: must be a non-negative integer"},
      {"POST", "/files/", std::string(kTus) + len + "Upload-Metadata: tenant_id !!\r\n", "", 400,
       "invalid Upload-Metadata: value of \"tenant_id\" is not base64"},
      {"POST", "/files/", std::string(kTus) + len, "", 403, "tenant_id metadata must name the tenant of the caller"},
      {"POST", "/files/", std::string(kTus) + len + "Upload-Metadata: tenant_id " + Base64Encode("not-a-uuid") + "\r\n",
       "", 403, "tenant_id metadata must name the tenant of the caller"},
      {"POST", "/files/", std::string(kTus) + len + MetaLine(kTenantB), "", 403,
       "tenant_id metadata must name the tenant of the caller"},
      {"POST", "/files/", std::string(kTus) + len + meta + "Upload-Concat: bogus\r\n", "", 400, "invalid Upload-Concat"},
      {"POST", "/files/", std::string(kTus) + len + meta + "Upload-Concat: final;" + some + "\r\n", "", 400,
       "a final upload takes its length from its parts"},
      {"POST", "/files/", std::string(kTus) + meta + "Upload-Concat: final; \r\n", "", 400,
       "invalid Upload-Concat: no partial uploads"},
      {"POST", "/files/", std::string(kTus) + meta + "Upload-Concat: final;/elsewhere/0123456789abcdef0123456789abcdef\r\n",
       "", 400, "invalid Upload-Concat: \"/elsewhere/0123456789abcdef0123456789abcdef\" is no upload here"},
      {"POST", "/files/", std::string(kTus) + meta + "Upload-Concat: final;" + some + "\r\n", "", 404,
       "partial upload 0123456789abcdef0123456789abcdef not found"},
      {"POST", "/files/", std::string(kTus) + "Upload-Length: 3\r\n" + kStream + meta, "abcd", 413,
       "body exceeds the upload's length"},
  };
  // SCOPED_TRACE tags each failure with the request that caused it, because all cases share one
  // fixture.
  for (const auto& c : cases) {
    auto r = s.Do(c.method, c.target, c.lines, c.body);
    SCOPED_TRACE(c.method + " " + c.target + " " + c.lines);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.header.Get("Tus-Resumable"), "1.0.0");
    EXPECT_EQ(r.header.Get("X-Content-Type-Options"), "nosniff");
    // A case with an empty error string expects no body at all. Otherwise the body must be the
    // exact JSON error.
    if (c.error.empty()) {
      EXPECT_EQ(r.body, "");
    } else {
      EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
      EXPECT_EQ(r.body, ErrorBody(c.error));
    }
    // Only 412 answers also advertise the supported version.
    if (c.status == 412) {
      EXPECT_EQ(r.header.Get("Tus-Version"), "1.0.0");
    }
  }
  EXPECT_TRUE(s.Files().empty());
}

TEST(TusServer, TenantIdFormsAndLocation) {
  Uploads s;
  for (std::string form : {"6F1C2A8E-3B4D-4E5F-8A9B-0C1D2E3F4A5B", "6f1c2a8e3b4d4e5f8a9b0c1d2e3f4a5b",
                           "{6f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b}", "urn:uuid:6f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b"}) {
    auto r = s.Do("POST", "/files/", std::string(kTus) + "Upload-Length: 4\r\n" + MetaLine(form));
    EXPECT_EQ(r.status, 201) << form << ": " << r.body;
    std::string loc(r.header.Get("Location"));
    ASSERT_TRUE(loc.starts_with("http://test/files/")) << loc;
    EXPECT_TRUE(FileStore::ValidID(loc.substr(18))) << loc;
  }
  // The caller's own tenant text may be in any of the forms too.
  auto r = s.Do("POST", "/files/",
                std::string(kTus) + "X-Owner: 6F1C2A8E3B4D4E5F8A9B0C1D2E3F4A5B\r\nUpload-Length: 4\r\n" + MetaLine(kTenantA));
  EXPECT_EQ(r.status, 201) << r.body;
  // Five uploads, each stored as a data file plus a .info sidecar, make 10 files.
  EXPECT_EQ(s.Files().size(), 10u);
}

// Walks one upload through two PATCHes. HEAD echoes the metadata in the encoder's key order and
// sends no Upload-Concat for a plain upload.
TEST(TusServer, UploadInPiecesThenHandOver) {
  Uploads s;
  std::string id = s.Create("Upload-Length: 11\r\n" + MetaLine(kTenantA, "clip.MP4"));
  auto head = s.Do("HEAD", "/files/" + id, kTus);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header.Get("Upload-Offset"), "0");
  EXPECT_EQ(head.header.Get("Upload-Length"), "11");
  EXPECT_EQ(head.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(head.header.Get("Upload-Metadata"), EncodeMetadata({{"filename", "clip.MP4"}, {"tenant_id", kTenantA}}));
  EXPECT_FALSE(head.header.Has("Upload-Concat"));

  auto p1 = s.Patch(id, 0, "hello ");
  EXPECT_EQ(p1.status, 204) << p1.body;
  EXPECT_EQ(p1.header.Get("Upload-Offset"), "6");
  EXPECT_EQ(s.Offset(id), "6");
  // Resending from offset 0 after 6 bytes are stored gets 409 with the real offset. The stored
  // bytes are not overwritten, as the final content shows.
  auto stale = s.Patch(id, 0, "HELLO ");
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.header.Get("Upload-Offset"), "6");
  EXPECT_TRUE(s.CompletedAtMost(0));

  auto p2 = s.Patch(id, 6, "world");
  EXPECT_EQ(p2.status, 204) << p2.body;
  EXPECT_EQ(p2.header.Get("Upload-Offset"), "11");
  auto done = s.Completed(1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].id, id);
  EXPECT_EQ(done[0].size, 11);
  EXPECT_EQ(done[0].owner, kTenantA);
  // The path uses the canonical upload directory, because the store resolves its directory with
  // realpath and the temporary directory may sit behind a symlink.
  EXPECT_EQ(done[0].path, fs::canonical(s.dir()).string() + "/" + id);
  EXPECT_EQ(done[0].metadata, (Metadata{{"filename", "clip.MP4"}, {"tenant_id", kTenantA}}));
  EXPECT_EQ(ReadAll(done[0].path), "hello world");
  // The sidecar stays after completion, which is why GET and HEAD still work.
  EXPECT_TRUE(fs::exists(done[0].path + ".info"));

  auto get = s.Do("GET", "/files/" + id);
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "hello world");
  EXPECT_EQ(get.header.Get("Content-Type"), "application/octet-stream");

  // A finished upload takes no more bytes and is never handed over twice.
  EXPECT_EQ(s.Patch(id, 11, "").status, 204);
  EXPECT_EQ(s.Patch(id, 11, "!").status, 413);
  EXPECT_TRUE(s.CompletedAtMost(1));
  EXPECT_EQ(ReadAll(done[0].path), "hello world");
}

// After 4 of 10 bytes are stored, every refused PATCH must leave the offset at 4 and the data at
// "0123".
TEST(TusServer, RefusedPatchesLeaveTheUploadAlone) {
  Uploads s;
  std::string id = s.Create("Upload-Length: 10\r\n" + MetaLine(kTenantA));
  ASSERT_EQ(s.Patch(id, 0, "0123").status, 204);
  const std::string target = "/files/" + id;
  struct Case {
    std::string lines, body;
    int status;
  };
  // Offsets other than 4 conflict with 409. Seven bytes at offset 4 reach 11, one over the length
  // of 10, and get 413. Sending Upload-Length on an upload whose length is already known gives
  // 400. Dropping Tus-Resumable gives 412.
  const Case cases[] = {
      {std::string(kTus) + kStream, "x", 400},                                         // no offset
      {std::string(kTus) + kStream + "Upload-Offset: abc\r\n", "x", 400},
      {std::string(kTus) + kStream + "Upload-Offset: -4\r\n", "x", 400},
      {std::string(kTus) + "Upload-Offset: 4\r\n", "x", 415},                           // no content type
      {std::string(kTus) + "Content-Type: text/plain\r\nUpload-Offset: 4\r\n", "x", 415},
      {std::string(kTus) + kStream + "Upload-Offset: 3\r\n", "x", 409},
      {std::string(kTus) + kStream + "Upload-Offset: 5\r\n", "x", 409},
      {std::string(kTus) + kStream + "Upload-Offset: 4\r\n", "4567890", 413},           // one byte too many
      {std::string(kTus) + kStream + "Upload-Offset: 4\r\nUpload-Length: 11\r\n", "x", 400},
      {std::string(kStream) + "Upload-Offset: 4\r\n", "x", 412},
  };
  for (const auto& c : cases) {
    auto r = s.Do("PATCH", target, c.lines, c.body);
    EXPECT_EQ(r.status, c.status) << c.lines << r.body;
    EXPECT_EQ(s.Offset(id), "4") << c.lines;
    EXPECT_EQ(ReadAll(s.dir() + "/" + id), "0123") << c.lines;
  }

  // Without a Content-Length the excess shows only while the body streams
  // in: the whole request is still refused and nothing it sent is kept.
  auto conn = raw::Conn::Dial(s.addr());
  ASSERT_TRUE(conn.ok());
  // The chunked body carries 3 + 5 = 8 bytes after offset 4, reaching 12 of 10. Even the first
  // chunk, which would have fit, must not be kept. Send returns an error value that is false on
  // success.
  std::string chunked = "PATCH " + target + " HTTP/1.1\r\nHost: test\r\n" + kTus + kStream +
                        "Upload-Offset: 4\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n456\r\n5\r\n789ab\r\n0\r\n\r\n";
  ASSERT_FALSE(conn->Send(chunked));
  auto r = conn->Read();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(s.Offset(id), "4");
  EXPECT_EQ(ReadAll(s.dir() + "/" + id), "0123");

  // The upload still completes normally afterwards.
  EXPECT_EQ(s.Patch(id, 4, "456789").status, 204);
  EXPECT_EQ(ReadAll(s.Completed(1).at(0).path), "0123456789");
}

// Another tenant's upload, an unknown id, traversal attempts, the sidecar name, an upper-case id
// and a path outside /files/ all get the same 404 as a missing upload. Afterwards the upload, the
// file outside the upload directory and the directory listing are unchanged.
TEST(TusServer, OtherTenantsAndForeignIdsSeeNothing) {
  Uploads s;
  std::string id = s.Create("Upload-Length: 10\r\n" + MetaLine(kTenantA));
  ASSERT_EQ(s.Patch(id, 0, "abc").status, 204);
  // A file outside the uploads directory that the traversal attempts aim at.
  std::ofstream(s.root() + "/victim") << "keep me";

  const std::string other = std::string("X-Owner: ") + kTenantB + "\r\n" + kTus;
  struct Case {
    std::string method, target, lines, body;
  };
  const Case cases[] = {
      {"HEAD", "/files/" + id, other, ""},
      {"GET", "/files/" + id, other, ""},
      {"PATCH", "/files/" + id, other + kStream + "Upload-Offset: 3\r\n", "zzz"},
      {"DELETE", "/files/" + id, other, ""},
      {"POST", "/files/" + id, other + "X-HTTP-Method-Override: DELETE\r\n", ""},
      {"DELETE", "/files/fedcba9876543210fedcba9876543210", std::string(kTus), ""},
      {"DELETE", "/files/../victim", std::string(kTus), ""},
      {"DELETE", "/files/..%2fvictim", std::string(kTus), ""},
      {"DELETE", "/files/" + id + "/..", std::string(kTus), ""},
      {"DELETE", "/files/" + id + ".info", std::string(kTus), ""},
      {"HEAD", "/files/" + std::string(id.size(), 'A'), std::string(kTus), ""},
      {"DELETE", "/elsewhere/" + id, std::string(kTus), ""},
  };
  for (const auto& c : cases) {
    auto r = s.Do(c.method, c.target, c.lines, c.body);
    EXPECT_EQ(r.status, 404) << c.method << " " << c.target;
  }
  EXPECT_EQ(s.Offset(id), "3");
  EXPECT_EQ(ReadAll(s.dir() + "/" + id), "abc");
  EXPECT_EQ(ReadAll(s.root() + "/victim"), "keep me");
  EXPECT_EQ(s.Files(), (std::vector<std::string>{id, id + ".info"}));
}

// HEAD reports a deferred upload with Upload-Defer-Length: 1 and no Upload-Length. Declaring a
// length of 2 when 3 bytes are stored gives 400. Declaring 5 alongside 2 more bytes (3 + 2)
// completes the upload.
TEST(TusServer, DeferredLength) {
  Uploads s;
  std::string id = s.Create("Upload-Defer-Length: 1\r\n" + MetaLine(kTenantA));
  auto head = s.Do("HEAD", "/files/" + id, kTus);
  EXPECT_EQ(head.header.Get("Upload-Defer-Length"), "1");
  EXPECT_FALSE(head.header.Has("Upload-Length"));
  EXPECT_EQ(s.Patch(id, 0, "abc").status, 204);
  EXPECT_EQ(s.Patch(id, 3, "d", "Upload-Length: 2\r\n").status, 400);  // below what is stored
  EXPECT_EQ(s.Patch(id, 3, "de", "Upload-Length: 5\r\n").status, 204);
  auto first = s.Completed(1).at(0);
  EXPECT_EQ(first.size, 5);
  EXPECT_EQ(ReadAll(first.path), "abcde");

  // Declaring the length equal to what is stored completes the upload.
  std::string id2 = s.Create("Upload-Defer-Length: 1\r\n" + MetaLine(kTenantA));
  EXPECT_EQ(s.Patch(id2, 0, "xy").status, 204);
  EXPECT_TRUE(s.CompletedAtMost(1));
  // An empty PATCH that declares a length equal to the 2 stored bytes is enough to complete the
  // upload.
  EXPECT_EQ(s.Patch(id2, 2, "", "Upload-Length: 2\r\n").status, 204);
  auto second = s.Completed(2).at(1);
  EXPECT_EQ(second.id, id2);
  EXPECT_EQ(second.size, 2);
}

// A POST with a body stores it at creation, and Upload-Offset reports how much was stored. A full
// body completes at once. A partial one (4 of 10) does not.
TEST(TusServer, CreationWithUpload) {
  Uploads s;
  auto whole = s.Do("POST", "/files/", std::string(kTus) + "Upload-Length: 5\r\n" + kStream + MetaLine(kTenantA), "abcde");
  EXPECT_EQ(whole.status, 201);
  EXPECT_EQ(whole.header.Get("Upload-Offset"), "5");
  EXPECT_EQ(ReadAll(s.Completed(1).at(0).path), "abcde");

  auto part = s.Do("POST", "/files/", std::string(kTus) + "Upload-Length: 10\r\n" + kStream + MetaLine(kTenantA), "abcd");
  EXPECT_EQ(part.status, 201);
  EXPECT_EQ(part.header.Get("Upload-Offset"), "4");
  EXPECT_TRUE(s.CompletedAtMost(1));

  // An empty upload is complete as soon as it exists.
  auto empty = s.Do("POST", "/files/", std::string(kTus) + "Upload-Length: 0\r\n" + MetaLine(kTenantA));
  EXPECT_EQ(empty.status, 201);
  EXPECT_EQ(s.Completed(2).at(1).size, 0);
}

// X-HTTP-Method-Override makes a POST act as PATCH or DELETE. After deletion both files are gone,
// HEAD gives 404 and a repeated DELETE also gives 404.
TEST(TusServer, TerminationAndMethodOverride) {
  Uploads s;
  std::string id = s.Create("Upload-Length: 6\r\n" + MetaLine(kTenantA));
  auto via_post = s.Do("POST", "/files/" + id,
                       std::string(kTus) + kStream + "X-HTTP-Method-Override: PATCH\r\nUpload-Offset: 0\r\n", "abc");
  EXPECT_EQ(via_post.status, 204);
  EXPECT_EQ(via_post.header.Get("Upload-Offset"), "3");
  auto gone = s.Do("POST", "/files/" + id, std::string(kTus) + "X-HTTP-Method-Override: DELETE\r\n");
  EXPECT_EQ(gone.status, 204);
  EXPECT_TRUE(s.Files().empty());
  EXPECT_EQ(s.Offset(id), "status 404");
  EXPECT_EQ(s.Do("DELETE", "/files/" + id, kTus).status, 404);
}

// p1 is created already complete with its body. p2 starts empty. The concat header mixes a
// relative path with an absolute URL for the same host, and both are accepted.
TEST(TusServer, Concatenation) {
  Uploads s;
  std::string p1 = s.Create(std::string("Upload-Concat: partial\r\nUpload-Length: 3\r\n") + kStream + MetaLine(kTenantA), "abc");
  std::string p2 = s.Create("Upload-Concat: partial\r\nUpload-Length: 4\r\n" + MetaLine(kTenantA));
  EXPECT_EQ(s.Do("HEAD", "/files/" + p1, kTus).header.Get("Upload-Concat"), "partial");
  std::string concat = "Upload-Concat: final;/files/" + p1 + " http://test/files/" + p2 + "\r\n";

  // Not before every part is complete.
  auto early = s.Do("POST", "/files/", std::string(kTus) + concat + MetaLine(kTenantA, "joined.mp4"));
  // A final upload is refused while any part is incomplete, and the error names that part.
  EXPECT_EQ(early.status, 400);
  EXPECT_EQ(early.body, ErrorBody("partial upload " + p2 + " is not complete"));
  EXPECT_EQ(s.Patch(p2, 0, "defg").status, 204);
  // Completed partial uploads are never handed over.
  EXPECT_TRUE(s.CompletedAtMost(0));  // parts are never handed over

  // Not with an upload that is not a part, nor with another tenant's part.
  std::string whole = s.Create("Upload-Length: 0\r\n" + MetaLine(kTenantA));
  // A complete upload that is not a partial is refused with 400. Naming another tenant's part
  // gives 404, as for any upload the caller cannot see.
  auto not_part = s.Do("POST", "/files/", std::string(kTus) + "Upload-Concat: final;/files/" + whole + "\r\n" + MetaLine(kTenantA));
  EXPECT_EQ(not_part.status, 400);
  std::string b_part = s.Create(std::string("X-Owner: ") + kTenantB + "\r\nUpload-Concat: partial\r\nUpload-Length: 0\r\n" + MetaLine(kTenantB));
  auto foreign = s.Do("POST", "/files/", std::string(kTus) + "Upload-Concat: final;/files/" + p1 + " /files/" + b_part + "\r\n" + MetaLine(kTenantA));
  EXPECT_EQ(foreign.status, 404);
  auto files_before = s.Files();

  auto final = s.Do("POST", "/files/", std::string(kTus) + concat + MetaLine(kTenantA, "joined.mp4"));
  ASSERT_EQ(final.status, 201) << final.body;
  std::string loc(final.header.Get("Location"));
  std::string id = loc.substr(loc.rfind('/') + 1);
  auto done = s.Completed(2);
  ASSERT_EQ(done.size(), 2u);  // the empty whole upload, then the final one
  EXPECT_EQ(done[1].id, id);
  // 3 + 4 = 7 bytes, joined in the order the parts were listed.
  EXPECT_EQ(done[1].size, 7);
  EXPECT_EQ(done[1].metadata.at("filename"), "joined.mp4");
  EXPECT_EQ(ReadAll(done[1].path), "abcdefg");

  auto head = s.Do("HEAD", "/files/" + id, kTus);
  // HEAD reports every part as a relative path, even the one given as an absolute URL.
  EXPECT_EQ(head.header.Get("Upload-Concat"), "final;/files/" + p1 + " /files/" + p2);
  EXPECT_EQ(head.header.Get("Upload-Offset"), "7");
  EXPECT_EQ(head.header.Get("Upload-Length"), "7");
  // A final upload is complete as created and takes no PATCH, not even an empty one.
  EXPECT_EQ(s.Patch(id, 7, "").status, 403);
  // The parts went into the final upload and are gone; the others stay.
  EXPECT_EQ(s.Offset(p1), "status 404");
  EXPECT_EQ(s.Offset(p2), "status 404");
  // Before the final POST there were four uploads (p1, p2, whole, b_part), each with two files.
  // The two parts' four files are gone, and the final upload adds two.
  EXPECT_EQ(s.Files().size(), files_before.size() - 4 + 2);
  EXPECT_EQ(s.Do("HEAD", "/files/" + b_part, std::string("X-Owner: ") + kTenantB + "\r\n").status, 200);
}

// 3 << 20 is 3,145,728 bytes of varied values, sent in one PATCH. The declared length is 10 bytes
// larger, so the upload stays incomplete. GET must serve exactly the stored bytes, with a matching
// Content-Length.
TEST(TusServer, GetServesOnlyTheStoredBytes) {
  Uploads s;
  std::string big(3 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  std::string id = s.Create("Upload-Length: " + std::to_string(big.size() + 10) + "\r\n" + MetaLine(kTenantA));
  ASSERT_EQ(s.Patch(id, 0, big).status, 204);
  auto get = s.Do("GET", "/files/" + id);
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.header.Get("Content-Length"), std::to_string(big.size()));
  EXPECT_TRUE(get.body == big);
}

// The hook blocks on its first call until the gate opens. The first PATCH still answers 204, so
// its completion is taken at once. The second PATCH gets no answer for 400 ms while the first hook
// holds the completion thread. It answers only after the gate opens, and hand-overs keep their
// order.
TEST(TusServer, HandOverWaitsForTheCompletionThread) {
  Uploads s;
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  std::atomic<int> calls{0};
  s.hook = [&](const CompletedUpload&) {
    if (calls++ == 0) {
      std::unique_lock lock(gate_mu);
      gate_cv.wait(lock, [&] { return open; });
    }
  };
  std::string first = s.Create("Upload-Length: 1\r\n" + MetaLine(kTenantA));
  std::string second = s.Create("Upload-Length: 1\r\n" + MetaLine(kTenantA));
  // The first completion is taken at once, then holds the thread.
  EXPECT_EQ(s.Patch(first, 0, "1").status, 204);
  auto pending = std::async(std::launch::async, [&] { return s.Patch(second, 0, "2").status; });
  EXPECT_EQ(pending.wait_for(400ms), std::future_status::timeout);
  {
    std::lock_guard lock(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  EXPECT_EQ(pending.get(), 204);
  auto done = s.Completed(2);
  EXPECT_EQ(done.at(0).id, first);
  EXPECT_EQ(done.at(1).id, second);
}

// The client sends 40 of 100 bytes and closes the connection when conn leaves scope. The server
// keeps what arrived, which the loop polls for up to 5 seconds. The upload then resumes from 40
// and completes with the original data.
TEST(TusServer, BrokenBodyKeepsWhatArrivedAndResumes) {
  Uploads s;
  std::string data(100, '\0');
  for (int i = 0; i < 100; ++i) data[i] = static_cast<char>('a' + i % 26);
  std::string id = s.Create("Upload-Length: 100\r\n" + MetaLine(kTenantA));
  {
    auto conn = raw::Conn::Dial(s.addr());
    ASSERT_TRUE(conn.ok());
    ASSERT_FALSE(conn->Send("PATCH /files/" + id + " HTTP/1.1\r\nHost: test\r\n" + kTus + kStream +
                            "Upload-Offset: 0\r\nContent-Length: 100\r\n\r\n" + data.substr(0, 40)));
    std::this_thread::sleep_for(100ms);
  }  // the client goes away mid-body
  auto until = Clock::now() + 5s;
  while (s.Offset(id) != "40" && Clock::now() < until) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(s.Offset(id), "40");
  EXPECT_EQ(s.Patch(id, 40, data.substr(40)).status, 204);
  EXPECT_EQ(ReadAll(s.Completed(1).at(0).path), data);
}

// In the first part, 8 sends of 2 bytes at 150 ms gaps make 16 bytes over about 1.2 seconds. That
// is far beyond the HTTP server's 300 ms timeout, but each gap is under the 400 ms tus read
// timeout, so the PATCH succeeds.
TEST(TusServer, DeadlinesMoveWithTheData) {
  // The HTTP server alone would end any request after 300 ms; the upload
  // keeps going while bytes keep coming, and ends once they stop.
  Uploads s(Tuning{.read_timeout = 400ms, .lock_wait = 5s, .http_read_timeout = 300ms});
  std::string id = s.Create("Upload-Length: 16\r\n" + MetaLine(kTenantA));
  auto conn = raw::Conn::Dial(s.addr());
  ASSERT_TRUE(conn.ok());
  ASSERT_FALSE(conn->Send("PATCH /files/" + id + " HTTP/1.1\r\nHost: test\r\n" + kTus + kStream +
                          "Upload-Offset: 0\r\nContent-Length: 16\r\n\r\n"));
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(150ms);
    ASSERT_FALSE(conn->Send("ab"));
  }
  auto r = conn->Read();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(r->header.Get("Upload-Offset"), "16");

  std::string id2 = s.Create("Upload-Length: 16\r\n" + MetaLine(kTenantA));
  auto stalled = raw::Conn::Dial(s.addr());
  ASSERT_TRUE(stalled.ok());
  auto started = Clock::now();
  // In the second part, 5 bytes arrive and then nothing. The 350 ms lower bound sits just under
  // the 400 ms read timeout. 2500 ms is the longest the test waits for the close.
  ASSERT_FALSE(stalled->Send("PATCH /files/" + id2 + " HTTP/1.1\r\nHost: test\r\n" + kTus + kStream +
                             "Upload-Offset: 0\r\nContent-Length: 16\r\n\r\nabcde"));
  // A timed-out read closes the connection; what arrived is kept.
  EXPECT_TRUE(stalled->ClosedByPeer(2500));
  auto waited = Clock::now() - started;
  EXPECT_GE(waited, 350ms);
  EXPECT_LT(waited, 2500ms);
  EXPECT_EQ(s.Offset(id2), "5");
}

// A PATCH holds the upload while only 2 of its 4 bytes have arrived. HEAD and DELETE each wait the
// 200 ms lock_wait and then get 423. Once the last 2 bytes arrive, the PATCH completes normally.
TEST(TusServer, BusyUploadAnswers423) {
  Uploads s(Tuning{.read_timeout = 60s, .lock_wait = 200ms});
  std::string id = s.Create("Upload-Length: 4\r\n" + MetaLine(kTenantA));
  auto conn = raw::Conn::Dial(s.addr());
  ASSERT_TRUE(conn.ok());
  ASSERT_FALSE(conn->Send("PATCH /files/" + id + " HTTP/1.1\r\nHost: test\r\n" + kTus + kStream +
                          "Upload-Offset: 0\r\nContent-Length: 4\r\n\r\nab"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(s.Do("HEAD", "/files/" + id, kTus).status, 423);
  EXPECT_EQ(s.Do("DELETE", "/files/" + id, kTus).status, 423);
  ASSERT_FALSE(conn->Send("cd"));
  auto r = conn->Read();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(s.Offset(id), "4");
}

// Racing requests on one upload never crash and never leave data that
// disagrees with the recorded offset, nor a data file without its sidecar.
TEST(TusServer, RacesKeepUploadsConsistent) {
  // The body is 256 << 10 = 262,144 bytes, large enough for the two requests to overlap.
  Uploads s;
  std::string body(256 << 10, 'x');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 31) % 26);
  std::size_t completed_expected = 0;
  // Even rounds race a full PATCH against DELETE. Odd rounds race two full PATCHes that both start
  // from offset 0.
  for (int round = 0; round < 12; ++round) {
    bool with_delete = round % 2 == 0;
    std::string id = s.Create("Upload-Length: " + std::to_string(body.size()) + "\r\n" + MetaLine(kTenantA));
    auto a = std::async(std::launch::async, [&] { return s.Patch(id, 0, body).status; });
    auto b = std::async(std::launch::async, [&] {
      return with_delete ? s.Do("DELETE", "/files/" + id, kTus).status : s.Patch(id, 0, body).status;
    });
    int sa = a.get(), sb = b.get();
    SCOPED_TRACE("round " + std::to_string(round));
    EXPECT_TRUE(sa == 204 || sa == 404 || sa == 409) << sa;
    // The DELETE always succeeds and leaves neither file. If the PATCH still finished first with
    // 204, the upload was handed over before removal and counts as completed.
    if (with_delete) {
      EXPECT_EQ(sb, 204);
      EXPECT_EQ(s.Offset(id), "status 404");
      EXPECT_FALSE(fs::exists(s.dir() + "/" + id));
      EXPECT_FALSE(fs::exists(s.dir() + "/" + id + ".info"));
      if (sa == 204) ++completed_expected;
    } else {
      // The loser of two PATCHes at offset 0 gets 409. Exactly one 204 leaves the full body stored
      // and one completion.
      EXPECT_TRUE((sa == 204) != (sb == 204)) << sa << " " << sb;  // exactly one wins
      EXPECT_TRUE(sb == 204 || sb == 409) << sb;
      EXPECT_EQ(s.Offset(id), std::to_string(body.size()));
      EXPECT_TRUE(ReadAll(s.dir() + "/" + id) == body);
      ++completed_expected;
    }
  }
  (void)s.Completed(completed_expected);
  EXPECT_TRUE(s.CompletedAtMost(completed_expected));
}

}  // namespace
}  // namespace selvarinth::tus
