// The S3 backend against s3rver (started by scripts/with-services.sh), whose
// wrapper checks every signature with an independent signer; and our signer
// against that signer on a table of generated requests.
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

#include "internal/storage/s3.h"
#include "internal/storage/sigv4.h"
#include "internal/storage/storage.h"
#include "internal/testutil/env.h"

namespace selvarinth::storage {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Each field reads its variable through RequireEnv when the struct is built; Env() builds it only
// on first use, so the signer and silent-server tests never need these variables.
struct S3Env {
  std::string endpoint = testutil::RequireEnv("SELVARINTH_TEST_S3_ENDPOINT");
  std::string bucket = testutil::RequireEnv("SELVARINTH_TEST_S3_BUCKET");
  std::string access_key = testutil::RequireEnv("SELVARINTH_TEST_S3_ACCESS_KEY");
  std::string secret_key = testutil::RequireEnv("SELVARINTH_TEST_S3_SECRET_KEY");
  std::string region = testutil::RequireEnv("SELVARINTH_TEST_S3_REGION");
};

const S3Env& Env() {
  // A function-local static, built once on the first call even when several threads call at the
  // same time.
  static const S3Env env;
  return env;
}

// A plain GET with libcurl, outside the code under test.
std::pair<long, std::string> Fetch(const std::string& url) {
  // The status stays 0 when the transfer fails, since the response code is read only after
  // CURLE_OK; the body collects every chunk through the write callback.
  std::string body;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // The unary + turns the captureless lambda into a plain function pointer, which the variadic
  // curl_easy_setopt needs.
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* d, std::size_t s, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(d, s * n);
    return s * n;
  });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  long status = 0;
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  return {status, body};
}

// Deterministic pseudo-random bytes, generated as they are read, so large
// objects never sit in memory on the test side either.
class PatternReader final : public Reader {
 public:
  explicit PatternReader(std::int64_t size, std::uint32_t seed = 1) : left_(size), state_(seed) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    // Returns min(n, bytes left); once left_ reaches 0 every read returns 0, the end of the
    // stream.
    std::size_t k = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n), left_));
    for (std::size_t i = 0; i < k; ++i) {
      // One linear congruential step per byte, keeping the state's top eight bits, so a seed
      // always yields the same bytes whatever sizes the reads have.
      state_ = state_ * 1664525u + 1013904223u;
      buf[i] = static_cast<char>(state_ >> 24);
    }
    left_ -= static_cast<std::int64_t>(k);
    return k;
  }
  Error Close() override { return {}; }

 private:
  std::int64_t left_;
  std::uint32_t state_;
};

// Yields `ok_bytes` of pattern, then fails.
class BrokenReader final : public Reader {
 public:
  // inner_ holds exactly ok_bytes, so it can never hand out more than left_.
  BrokenReader(std::int64_t ok_bytes, Error err) : inner_(ok_bytes), left_(ok_bytes), err_(std::move(err)) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    // Once ok_bytes have been handed out every read fails with err_, so this source never reports
    // a clean end.
    if (left_ == 0) return err_;
    auto got = inner_.Read(buf, n);
    left_ -= static_cast<std::int64_t>(*got);
    return got;
  }
  Error Close() override { return {}; }

 private:
  PatternReader inner_;
  std::int64_t left_;
  Error err_;
};

// Reads r in reads of `chunk` bytes and compares with the pattern, without
// holding either whole.
::testing::AssertionResult StreamsPattern(Reader& r, std::int64_t size, std::size_t chunk, std::uint32_t seed = 1) {
  // A fresh PatternReader with the same seed regenerates the expected bytes in step with r.
  PatternReader want(size, seed);
  std::vector<char> got(chunk), expect(chunk);
  std::int64_t at = 0;
  for (;;) {
    auto n = r.Read(got.data(), chunk);
    if (!n.ok()) return ::testing::AssertionFailure() << "read at " << at << ": " << n.error().message();
    if (*n == 0) break;
    // Asks the pattern for exactly as many bytes as r gave, so r may return short reads; a smaller
    // m means r ran past size.
    auto m = want.Read(expect.data(), *n);
    if (*m != *n || std::memcmp(got.data(), expect.data(), *n) != 0) {
      return ::testing::AssertionFailure() << "bytes differ in " << at << ".." << at + static_cast<std::int64_t>(*n);
    }
    at += static_cast<std::int64_t>(*n);
  }
  // Catches a stream that ended early; one that runs long is caught by the m check above.
  if (at != size) return ::testing::AssertionFailure() << "stream ended after " << at << " of " << size;
  return ::testing::AssertionSuccess();
}

// One request as the test server's log reports it; length is the figure the expected summaries
// compare, such as the body size of each PUT.
struct Logged {
  std::string method, path, query;
  std::int64_t length;
};

// What the server saw for paths containing `needle`.
std::vector<Logged> Requests(std::string_view needle) {
  // Fetches the whole log on every call and keeps the paths containing needle; the per-test key
  // prefix keeps one test's requests apart from another's.
  auto [status, body] = Fetch("http://" + Env().endpoint + "/_selvarinth/requests");
  EXPECT_EQ(status, 200);
  std::vector<Logged> out;
  json::value doc = json::parse(body);
  for (const auto& v : doc.as_array()) {
    const auto& o = v.as_object();
    Logged l{json::value_to<std::string>(o.at("method")), json::value_to<std::string>(o.at("path")),
             json::value_to<std::string>(o.at("query")), o.at("length").to_number<std::int64_t>()};
    if (l.path.find(needle) != std::string::npos) out.push_back(std::move(l));
  }
  return out;
}

// Renders each request as one "METHOD?params LENGTH" line, such as "PUT?partNumber=1&uploadId
// 8388608".
std::string Summary(const std::vector<Logged>& log) {
  std::string out;
  for (const auto& l : log) {
    std::string q = l.query;
    // Upload ids differ per run; keep only the parameter names and part numbers.
    std::string shape;
    // Runs i up to q.size() inclusive so the last parameter is taken, and drops empty pieces, so
    // an empty query adds nothing.
    for (std::size_t i = 0; i <= q.size();) {
      std::size_t amp = q.find('&', i);
      if (amp == std::string::npos) amp = q.size();
      std::string p = q.substr(i, amp - i);
      // uploadId keeps only its name; other parameters, uploads= for example, keep their full
      // text.
      if (p.starts_with("uploadId=")) p = "uploadId";
      if (!p.empty()) shape += (shape.empty() ? "?" : "&") + p;
      i = amp + 1;
    }
    out += l.method + shape + " " + std::to_string(l.length) + "\n";
  }
  return out;
}

class S3Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // Path-style store over plain HTTP with an empty region, so signing uses us-east-1.
    auto b = NewS3(Env().endpoint, Env().bucket, Env().access_key, Env().secret_key, "", false);
    ASSERT_TRUE(b.ok()) << b.error().message();
    store_ = std::move(*b);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Keys go under t/<test name>/, so each test sees only its own objects in the shared bucket
    // and the request log.
    prefix_ = std::string("t/") + info->name() + "/";
  }
  std::string Key(std::string_view name) const { return prefix_ + std::string(name); }

  Context ctx_;
  BackendPtr store_;
  std::string prefix_;
};

TEST_F(S3Test, PutWithKnownSizeIsOneStreamedRequest) {
  // 3 MiB + 7 bytes is far under the 5 GiB limit, so a single PUT with the full length is
  // expected.
  const std::int64_t size = 3 * 1024 * 1024 + 7;
  PatternReader src(size);
  ASSERT_FALSE(store_->Put(ctx_, Key("source.mp4"), src, size, "application/octet-stream"));
  EXPECT_EQ(Summary(Requests(Key("source.mp4"))), "PUT " + std::to_string(size) + "\n");

  auto got = store_->Get(ctx_, Key("source.mp4"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  // Small reads exercise the hand-over of partly consumed chunks.
  EXPECT_TRUE(StreamsPattern(**got, size, 1000));
  EXPECT_FALSE((*got)->Close());

  auto info = store_->Stat(ctx_, Key("source.mp4"));
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->Size, size);
  EXPECT_EQ(info->ContentType, "application/octet-stream");
  // Only the ETag's length is checked, after Stat has removed the quotes.
  EXPECT_EQ(info->ETag.size(), 32u);
  // The server's Last-Modified must fall within a minute of the local clock.
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - info->LastModified), 1min);
}

TEST_F(S3Test, PutOfUnknownSizeStreamsPartByPart) {
  // The size is -1, so the multipart path runs: parts 1 and 2 are full 8 MiB parts and part 3
  // holds the 12345-byte rest. The completion body's length depends on the ETags, so it is read
  // back from the log.
  const std::int64_t part = 8 << 20;
  const std::int64_t size = 2 * part + 12345;
  PatternReader src(size, 7);
  ASSERT_FALSE(store_->Put(ctx_, Key("big.ts"), src, -1, "video/mp2t"));
  EXPECT_EQ(Summary(Requests(Key("big.ts"))),
            "POST?uploads= 0\n"
            "PUT?partNumber=1&uploadId " + std::to_string(part) + "\n"
            "PUT?partNumber=2&uploadId " + std::to_string(part) + "\n"
            "PUT?partNumber=3&uploadId 12345\n"
            "POST?uploadId " + std::to_string(Requests(Key("big.ts")).back().length) + "\n");
  auto got = store_->Get(ctx_, Key("big.ts"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(StreamsPattern(**got, size, 1 << 20, 7));
  auto info = store_->Stat(ctx_, Key("big.ts"));
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->Size, size);
  EXPECT_EQ(info->ContentType, "video/mp2t");
}

TEST_F(S3Test, ShortStreamsOfUnknownSizeGoUpInOneRequest) {
  // Each size ends before the first 8 MiB part fills, so PutParts sends each as one PUT, the empty
  // one included.
  for (std::int64_t size : {0, 1, 100000}) {
    std::string key = Key("small-" + std::to_string(size));
    PatternReader src(size);
    ASSERT_FALSE(store_->Put(ctx_, key, src, -1, "application/vnd.apple.mpegurl")) << size;
    EXPECT_EQ(Summary(Requests(key)), "PUT " + std::to_string(size) + "\n");
    auto got = store_->Get(ctx_, key);
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(StreamsPattern(**got, size, 4096));
  }
}

// A 3-byte put over a 5000-byte object must leave exactly the new bytes, with no tail of the old
// object.
TEST_F(S3Test, PutReplacesTheObject) {
  auto first = StringReader(std::string(5000, 'o'));
  ASSERT_FALSE(store_->Put(ctx_, Key("k"), *first, 5000, ""));
  auto second = StringReader("new");
  ASSERT_FALSE(store_->Put(ctx_, Key("k"), *second, 3, ""));
  auto got = store_->Get(ctx_, Key("k"));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*ReadAll(**got), "new");
}

// Get, Stat and Delete all give ErrNotFound for a missing key; Get gives it before any stream
// exists, and Delete gets it from its Stat.
TEST_F(S3Test, MissingObjectIsErrNotFoundBeforeAnyStream) {
  auto got = store_->Get(ctx_, Key("missing"));
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error() == ErrNotFound) << got.error().message();
  EXPECT_TRUE(store_->Stat(ctx_, Key("missing")).error() == ErrNotFound);
  EXPECT_TRUE(store_->Delete(ctx_, Key("missing")) == ErrNotFound);
}

TEST_F(S3Test, ErrorRepliesCarryCodeAndStatus) {
  // Put never maps a reply to ErrNotFound, so the bucket's 404 comes back as its code, status and
  // message under the put prefix.
  auto other = NewS3(Env().endpoint, "no-such-bucket", Env().access_key, Env().secret_key, "", false);
  ASSERT_TRUE(other.ok());
  auto src = StringReader("x");
  EXPECT_EQ((*other)->Put(ctx_, "k", *src, 1, "").message(),
            "storage: s3 put: NoSuchBucket (status 404): The specified bucket does not exist");

  // A wrong secret makes the server refuse the signature with 403; Get's error carries the "s3 get
  // stat" prefix because the failure shows at Start.
  auto forged = NewS3(Env().endpoint, Env().bucket, Env().access_key, "not-the-secret", "", false);
  ASSERT_TRUE(forged.ok());
  auto src2 = StringReader("x");
  Error err = (*forged)->Put(ctx_, Key("forged"), *src2, 1, "");
  EXPECT_TRUE(err.message().starts_with("storage: s3 put: SignatureDoesNotMatch (status 403): ")) << err.message();
  auto get = (*forged)->Get(ctx_, Key("forged"));
  ASSERT_FALSE(get.ok());
  EXPECT_TRUE(get.error().message().starts_with("storage: s3 get stat: SignatureDoesNotMatch (status 403): "))
      << get.error().message();
  // The refused put stored nothing under the key.
  EXPECT_TRUE(store_->Stat(ctx_, Key("forged")).error() == ErrNotFound);
}

// The request is cut off when the source fails; a multipart upload is
// aborted, so nothing is stored. (s3rver keeps the truncated body of a cut
// single PUT, which S3 itself discards, so only the wire is checked there.)
TEST_F(S3Test, FailingSourceCutsTheRequestAndAbortsTheUpload) {
  const Error boom = Error::New("disk gone");
  // ok_bytes is what the source yields before it fails, size is the declared size (-1 for
  // unknown), and wire is the expected request summary.
  struct Case {
    const char* name;
    std::int64_t ok_bytes, size;
    const char* wire;
  } cases[] = {
      {"one", 1000, 5000, "PUT 5000\n"},
      {"parts", (8 << 20) + 5, -1, "POST?uploads= 0\nPUT?partNumber=1&uploadId 8388608\nDELETE?uploadId 0\n"},
  };
  // In "parts", 8 MiB of good bytes fill part 1, which is sent; the fill for part 2 reads 5 bytes
  // and then fails, so the upload is aborted with a DELETE.
  for (const auto& c : cases) {
    BrokenReader src(c.ok_bytes, boom);
    Error err = store_->Put(ctx_, Key(c.name), src, c.size, "");
    // Is(boom) proves the source's error survives the wrapping, while the message gains the put
    // prefix.
    EXPECT_TRUE(err.Is(boom)) << c.name << ": " << err.message();
    EXPECT_TRUE(err.message().starts_with("storage: s3 put: ")) << err.message();
    EXPECT_TRUE(err.message().ends_with("disk gone")) << err.message();
    EXPECT_EQ(Summary(Requests(Key(c.name))), c.wire) << c.name;
  }
  // The aborted multipart upload left no object.
  EXPECT_TRUE(store_->Stat(ctx_, Key("parts")).error() == ErrNotFound);
  PatternReader short_src(10);
  // A declared 20 bytes against a 10-byte source fails on the single-PUT path.
  EXPECT_EQ(store_->Put(ctx_, Key("short"), short_src, 20, "").message(),
            "storage: s3 put: source ended after 10 of 20 bytes");
  PatternReader short_parts(100);
  // A declared 6 GiB takes the multipart path, where the first fill of 100 bytes reveals the
  // shortfall before any request, hence the empty summary.
  EXPECT_EQ(store_->Put(ctx_, Key("short-parts"), short_parts, std::int64_t{6} << 30, "").message(),
            "storage: s3 put: source ended after 100 of 6442450944 bytes");
  EXPECT_EQ(Summary(Requests(Key("short-parts"))), "");
}

TEST_F(S3Test, KeysTravelAsTheyAre) {
  // Names with spaces, '+', '&', '=', '?', '#', a non-ASCII letter and XML-like text must survive
  // encoding and signing, and for List also the XML unescaping.
  for (std::string name : {"seg 01+ü&=.ts", "q?x=1#f", "~tilde*(1)", "a&amp;<b>"}) {
    std::string key = Key(name);
    auto src = StringReader(name);
    ASSERT_FALSE(store_->Put(ctx_, key, *src, static_cast<std::int64_t>(name.size()), "")) << name;
    auto got = store_->Get(ctx_, key);
    ASSERT_TRUE(got.ok()) << name << ": " << got.error().message();
    EXPECT_EQ(*ReadAll(**got), name);
  }
  // The listing comes back as XML with these keys escaped.
  auto keys = store_->List(ctx_, prefix_);
  ASSERT_TRUE(keys.ok()) << keys.error().message();
  std::vector<std::string> want;
  // The expected order is plain byte order, matching List's sort.
  for (std::string name : {"a&amp;<b>", "q?x=1#f", "seg 01+ü&=.ts", "~tilde*(1)"}) want.push_back(Key(name));
  EXPECT_EQ(*keys, want);

  // Dot segments reach the service as signed, not squashed on the way.
  // (s3rver's file store then folds them, so only the wire is checked.)
  auto src = StringReader("dots");
  ASSERT_FALSE(store_->Put(ctx_, Key("a/../b"), *src, 4, ""));
  // The filter uses the literal "a/../b", so exactly one logged PUT shows the path reached the
  // server as it was signed.
  auto seen = Requests("/" + Key("a/../b"));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
}

TEST_F(S3Test, ListDeleteAndPresign) {
  for (const char* name : {"hls/index.m3u8", "hls/seg_000.ts", "hls/seg_001.ts", "source.mp4"}) {
    auto src = StringReader(name);
    ASSERT_FALSE(store_->Put(ctx_, Key(name), *src, static_cast<std::int64_t>(std::strlen(name)), ""));
  }
  // The prefix hls/seg leaves out index.m3u8 and source.mp4.
  auto keys = store_->List(ctx_, Key("hls/seg"));
  ASSERT_TRUE(keys.ok()) << keys.error().message();
  EXPECT_EQ(*keys, (std::vector<std::string>{Key("hls/seg_000.ts"), Key("hls/seg_001.ts")}));

  auto url = store_->PresignGet(ctx_, Key("hls/index.m3u8"), 10min);
  ASSERT_TRUE(url.ok()) << url.error().message();
  // Plain libcurl sends no credentials, so the presigned query alone has to authorize the read.
  EXPECT_EQ(Fetch(*url), std::make_pair(200L, std::string("hls/index.m3u8")));
  std::string tampered = *url;
  // Changing one character of the URL must make the server refuse it with 403.
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  EXPECT_EQ(Fetch(tampered).first, 403);
  // 0 and 500ms both truncate to zero seconds, and 169h is past the seven-day cap.
  for (Duration bad : {Duration(0), Duration(500ms), Duration(169h)}) {
    EXPECT_FALSE(store_->PresignGet(ctx_, Key("source.mp4"), bad).ok());
  }

  ASSERT_FALSE(store_->Delete(ctx_, Key("hls/seg_000.ts")));
  EXPECT_TRUE(store_->Get(ctx_, Key("hls/seg_000.ts")).error() == ErrNotFound);
  keys = store_->List(ctx_, prefix_);
  ASSERT_TRUE(keys.ok());
  // The deleted key is gone from the listing, and the rest stay in byte order.
  EXPECT_EQ(*keys, (std::vector<std::string>{Key("hls/index.m3u8"), Key("hls/seg_001.ts"), Key("source.mp4")}));
}

TEST_F(S3Test, VirtualHostAddressing) {
  // s3rver takes <bucket>.s3.localhost as the bucket's host name.
  std::string port = Env().endpoint.substr(Env().endpoint.rfind(':'));
  // The ':port' tail of the test endpoint is kept and the host becomes s3.localhost; kVirtualHost
  // accepts the bucket only if it is DNS-safe.
  auto vhost = NewS3WithOptions("s3.localhost" + port, Env().bucket, Env().access_key, Env().secret_key, "", false,
                                S3Options{S3Options::Addressing::kVirtualHost});
  ASSERT_TRUE(vhost.ok()) << vhost.error().message();
  auto src = StringReader("by host");
  ASSERT_FALSE((*vhost)->Put(ctx_, Key("v"), *src, 7, "text/plain"));
  // The bucket now sits in the host name, so the logged path is "/" + key alone.
  EXPECT_EQ(Summary(Requests("/" + Key("v"))), "PUT 7\n");
  auto got = store_->Get(ctx_, Key("v"));  // path style sees the same object
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*ReadAll(**got), "by host");
  auto back = (*vhost)->Get(ctx_, Key("v"));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*ReadAll(**back), "by host");
}

TEST_F(S3Test, CancellingAGetStreamStopsIt) {
  // 8 MiB, so that after the cancel the test can check that well under half of it still arrived.
  const std::int64_t size = 8 << 20;
  PatternReader src(size);
  ASSERT_FALSE(store_->Put(ctx_, Key("long"), src, size, ""));
  auto [ctx, cancel] = WithCancel(Context());
  auto got = store_->Get(ctx, Key("long"));
  ASSERT_TRUE(got.ok());
  char buf[4096];
  // One successful read first, so the cancel hits a stream that is already flowing.
  ASSERT_GT(*(*got)->Read(buf, sizeof buf), 0u);
  cancel();
  std::int64_t after = 0;
  Error err;
  for (;;) {
    auto n = (*got)->Read(buf, sizeof buf);
    if (!n.ok()) {
      err = n.error();
      break;
    }
    if (*n == 0) break;
    after += static_cast<std::int64_t>(*n);
  }
  // Reads after the cancel must end in ErrCanceled, with less than 4 MiB delivered before that.
  EXPECT_TRUE(err.Is(ErrCanceled)) << err.message();
  EXPECT_LT(after, size / 2);
  EXPECT_FALSE((*got)->Close());
  // The backend stays usable; the half-read connection is not reused.
  auto again = store_->Get(ctx_, Key("long"));
  ASSERT_TRUE(again.ok());
  // A full read on a new stream shows that the cancelled one left the backend working.
  EXPECT_TRUE(StreamsPattern(**again, size, 65536));
}

// A server that accepts connections and never answers.
class SilentServer {
 public:
  // Binds loopback port 0 so the kernel picks a free port, read back through getsockname; clients
  // connect through the listen backlog, but nothing ever accepts or answers.
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_;
};

TEST(S3Waits, DeadlineAndCancellationEndAWaitingRequest) {
  SilentServer silent;
  // The bucket and keys are never checked, since no reply ever comes.
  auto b = NewS3(silent.endpoint(), "media", "k", "s", "", false);
  ASSERT_TRUE(b.ok());

  auto [short_ctx, cancel_short] = WithTimeout(Context(), 300ms);
  auto start = Clock::now();
  auto got = (*b)->Get(short_ctx, "t/x");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(ErrDeadlineExceeded)) << got.error().message();
  // The deadline must end the wait well inside 2s, not after some longer internal timeout.
  EXPECT_LT(Clock::now() - start, 2s);
  cancel_short();

  // A cancel from another thread wakes the wait at once, well inside the
  // poll slice of one second.
  auto [ctx, cancel] = WithCancel(Context());
  Clock::time_point cancelled_at;
  // The time is recorded just before cancelling, so returned_at - cancelled_at measures how fast
  // Put notices.
  std::thread canceller([c = cancel, &cancelled_at] {
    std::this_thread::sleep_for(400ms);
    cancelled_at = Clock::now();
    c();
  });
  auto src = StringReader("x");
  Error err = (*b)->Put(ctx, "t/x", *src, 1, "");
  auto returned_at = Clock::now();
  canceller.join();
  EXPECT_TRUE(err.Is(ErrCanceled)) << err.message();
  EXPECT_LT(returned_at - cancelled_at, 100ms);
}

// Four threads each put and read back six objects on one backend. Sizes and seeds differ per (t,
// i), so thread 2 item 3 writes 12003 bytes with seed 203, and a crossed stream fails the pattern
// check.
TEST_F(S3Test, ConcurrentUseOfOneBackend) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 6; ++i) {
        std::string key = Key(fmt::format("c{}-{}", t, i));
        std::int64_t size = 10000 + t * 1000 + i;
        PatternReader src(size, static_cast<std::uint32_t>(t * 100 + i));
        // failures is atomic because every thread increments it; the main thread checks the total
        // after the joins.
        if (store_->Put(ctx_, key, src, size, "")) ++failures;
        auto got = store_->Get(ctx_, key);
        if (!got.ok() || !StreamsPattern(**got, size, 3000, static_cast<std::uint32_t>(t * 100 + i))) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// ---- The signer against the independent one (smithy, run by Node).

struct Generated {
  // presign_expires set to nonzero asks both signers for a presigned query; 0 asks for a header
  // signature.
  sigv4::Credentials creds;
  std::string date, host;
  sigv4::Request req;
  std::int64_t presign_expires = 0;  // 0: header signature
};

// Joins up to max_len random atoms, putting a '/' before about one atom in five when slash is set,
// never first. The atoms mix reserved characters, multi-byte text and ".." to stress encoding.
std::string RandomText(std::mt19937& rng, std::size_t max_len, bool slash) {
  static const std::vector<std::string> atoms = {"a", "Z", "0", "9", "-", ".", "_", "~", " ", "+", "=", "&", "$", "@",
                                                 "!", "*", "'", "(", ")", "%", ",", ";", ":", "?", "#", "[", "\xc3\xbc",
                                                 "\xe9\x9b\xaa", "..", "seg", "index.m3u8"};
  std::string out;
  std::size_t len = std::uniform_int_distribution<std::size_t>(0, max_len)(rng);
  for (std::size_t i = 0; i < len; ++i) {
    if (slash && i > 0 && rng() % 5 == 0) out += "/";
    out += atoms[rng() % atoms.size()];
  }
  return out;
}

std::vector<Generated> GenerateRequests() {
  // A fixed seed makes every run sign the same 60 requests, so a mismatch can be reproduced.
  std::mt19937 rng(20240601);
  const char* regions[] = {"us-east-1", "eu-central-1", "ap-southeast-2"};
  const char* hosts[] = {"127.0.0.1:9000", "media.s3.amazonaws.com", "s3.eu-central-1.amazonaws.com", "[::1]:9000"};
  const char* methods[] = {"GET", "PUT", "POST", "DELETE", "HEAD"};
  const char* query_names[] = {"prefix", "list-type", "continuation-token", "uploadId", "partNumber",
                               "uploads", "max-keys", "delimiter", "a b", "k~/"};
  std::vector<Generated> out;
  for (int i = 0; i < 60; ++i) {
    Generated g;
    g.creds = {"AKID" + std::to_string(rng() % 100000), RandomText(rng, 12, true) + "secret", regions[rng() % 3], "s3"};
    auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1350000000 + rng() % 700000000));
    g.date = sigv4::AmzDate(when);
    g.host = hosts[rng() % 4];
    g.req.method = methods[rng() % 5];
    // The path is encoded before signing, as Build does with its targets.
    g.req.path = "/" + sigv4::UriEncode(RandomText(rng, 8, true), true);
    std::size_t nq = rng() % 5;
    for (std::size_t q = 0; q < nq; ++q) {
      std::string value = rng() % 4 == 0 ? "" : RandomText(rng, 6, true);
      g.req.query.emplace_back(query_names[rng() % 10], value);
    }
    // Every fourth request is presigned, with only host signed and an expiry from 1 to 604800
    // seconds; the rest rotate by i % 3 through the unsigned marker, the empty-payload hash and a
    // real hash.
    if (i % 4 == 3) {
      g.presign_expires = 1 + static_cast<std::int64_t>(rng() % 604800);
      g.req.headers = {{"host", g.host}};
    } else {
      g.req.payload_hash = i % 3 == 0   ? std::string(sigv4::kUnsignedPayload)
                           : i % 3 == 1 ? std::string(sigv4::kEmptyPayloadHash)
                                        : sigv4::Sha256Hex(RandomText(rng, 20, false));
      g.req.headers = {{"host", g.host}, {"x-amz-date", g.date}, {"x-amz-content-sha256", g.req.payload_hash}};
      // Mixed-case names and values with inner and edge whitespace exercise header
      // canonicalisation.
      if (rng() % 2) g.req.headers.emplace_back(rng() % 2 ? "Content-Type" : "content-type", "video/mp2t;  charset = x ");
      if (rng() % 2) g.req.headers.emplace_back("X-Amz-Meta-Note", "\t lead   and\t\ttrail  ");
      if (rng() % 3 == 0) g.req.headers.emplace_back("Range", "bytes=0-9");
      if (rng() % 3 == 0) g.req.headers.emplace_back("x-amz-storage-class", "STANDARD");
    }
    out.push_back(std::move(g));
  }
  return out;
}

// Turns a query string into decoded name/value pairs: a piece without '=' maps to "", and a
// repeated name keeps its last value.
std::map<std::string, std::string> ParseQuery(std::string_view q) {
  auto decode = [](std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '%' && i + 2 < s.size() + 0 + 1) {
        out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
        i += 2;
      } else {
        out.push_back(s[i]);
      }
    }
    return out;
  };
  std::map<std::string, std::string> out;
  for (std::size_t i = 0; i <= q.size();) {
    std::size_t amp = q.find('&', i);
    if (amp == std::string_view::npos) amp = q.size();
    std::string_view p = q.substr(i, amp - i);
    std::size_t eq = p.find('=');
    if (!p.empty()) out[decode(p.substr(0, eq))] = eq == std::string_view::npos ? "" : decode(p.substr(eq + 1));
    i = amp + 1;
  }
  return out;
}

TEST(Sigv4Independent, GeneratedRequestsSignAlike) {
  auto requests = GenerateRequests();
  json::array input;
  for (const auto& g : requests) {
    json::object o;
    o["accessKey"] = g.creds.access_key;
    o["secretKey"] = g.creds.secret_key;
    o["region"] = g.creds.region;
    o["date"] = g.date;
    o["method"] = g.req.method;
    o["host"] = g.host;
    o["path"] = g.req.path;
    std::string raw_query;
    // The independent signer receives the query as one encoded string, while ours signs
    // g.req.query directly.
    for (const auto& [name, value] : g.req.query) {
      raw_query += (raw_query.empty() ? "" : "&") + sigv4::UriEncode(name, false) + "=" + sigv4::UriEncode(value, false);
    }
    o["query"] = raw_query;
    json::object headers;
    for (const auto& [name, value] : g.req.headers) {
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // These three go to the independent signer as the separate host, date and payloadHash
      // fields.
      if (lower == "host" || lower == "x-amz-date" || lower == "x-amz-content-sha256") continue;
      headers[name] = value;
    }
    o["headers"] = headers;
    o["payloadHash"] = g.req.payload_hash;
    if (g.presign_expires) o["presignExpires"] = g.presign_expires;
    input.push_back(o);
  }
  char path[] = "/tmp/selvarinth-signreq-XXXXXX";
  // The input passes through a mkstemp file given to the node script on stdin; the file is removed
  // once the child exits.
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string text = json::serialize(input);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  std::string cmd = std::string("node ") + SELVARINTH_PEERS_DIR + "/sign.js < " + path;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = ::pclose(p);
  ::unlink(path);
  ASSERT_EQ(status, 0) << "the independent signer failed (npm packages of tests/peers installed?)";
  json::value doc = json::parse(out);
  const auto& results = doc.as_array();
  ASSERT_EQ(results.size(), requests.size());

  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& g = requests[i];
    const auto& r = results[i].as_object();
    SCOPED_TRACE(fmt::format("request {}: {} {} ? {}", i, g.req.method, g.req.path, sigv4::CanonicalQuery(g.req.query)));
    if (g.presign_expires) {
      // Every single-valued parameter from the independent signer must equal ours, X-Amz-Signature
      // included, and that signature must be present.
      auto ours = ParseQuery(sigv4::PresignedQuery(g.creds, g.req, g.date, g.presign_expires));
      std::map<std::string, std::string> theirs;
      for (const auto& [name, value] : r.at("query").as_object()) {
        // A repeated name comes back as an array; ours keeps one of them.
        if (value.is_string()) theirs[std::string(name)] = json::value_to<std::string>(value);
      }
      for (const auto& [name, value] : theirs) EXPECT_EQ(ours[name], value) << name;
      EXPECT_FALSE(theirs["X-Amz-Signature"].empty());
    } else {
      // Header signatures compare both the signed-header list and the final signature.
      EXPECT_EQ(sigv4::SignedHeaders(g.req), json::value_to<std::string>(r.at("signedHeaders")));
      EXPECT_EQ(sigv4::Signature(g.creds, g.req, g.date), json::value_to<std::string>(r.at("signature")));
    }
  }
}

}  // namespace
}  // namespace selvarinth::storage
