/*
 * Copies media sources into storage and records their progress on the asset row. IngestReader
 * reads the source once, through a tee that feeds both the storage backend and a private temporary
 * file. It then probes that local copy, stores the probe results and emits an asset-ingested
 * event, with the status passing from uploading to probing along the way. PullFromURL creates the
 * asset, fetches the URL over HTTP and hands the response body to IngestReader. Most failures
 * after the asset exists go through fail, which marks the asset failed with the error text and
 * returns the same error.
 */
#include "internal/ingest/service.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "internal/probe/probe.h"
#include "internal/storage/transfer.h"

namespace selvarinth::ingest {

namespace {

// Passed to the transfer as the redirect limit for every pull.
constexpr int kMaxRedirects = 10;

// Passes every byte read from the source on to the temporary copy as well,
// so the source is read exactly once.
class TeeReader final : public storage::Reader {
 public:
  TeeReader(storage::Reader& src, int copy_fd) : src_(src), fd_(copy_fd) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    auto got = src_.Read(buf, n);
    // Errors and end of input (0 bytes) pass straight through without touching the copy.
    if (!got.ok() || *got == 0) return got;
    // Loops because write may store fewer bytes than asked or be interrupted; on EINTR it retries
    // at the same offset.
    for (std::size_t off = 0; off < *got;) {
      ssize_t w = ::write(fd_, buf + off, *got - off);
      if (w < 0 && errno == EINTR) continue;
      // A failed copy write surfaces as a read error, so the backend's Put stops and the ingest
      // fails.
      if (w < 0) return Errorf("ingest: temp copy: {}", std::strerror(errno));
      off += std::size_t(w);
    }
    return got;
  }
  Error Close() override { return Error(); }  // the caller owns both ends

 private:
  storage::Reader& src_;
  int fd_;
};

// The body of a pull's response as a storage::Reader.
class ResponseReader final : public storage::Reader {
 public:
  explicit ResponseReader(storage::Transfer& t) : t_(t) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override { return t_.Read(buf, n); }
  Error Close() override { return Error(); }

 private:
  storage::Transfer& t_;
};

// A private file "selvarinth-ingest-*<ext>" in the temporary directory,
// removed when this goes away.
class TempCopy {
 public:
  // mkostemps replaces the six X's that come just before a suffix of ext.size() characters, so
  // ".mp4" yields "…/selvarinth-ingest-XXXXXX.mp4" with the X's filled in and the extension still
  // last.
  static Result<std::unique_ptr<TempCopy>> Create(std::string_view ext) {
    // An unset or empty TMPDIR falls back to /tmp.
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/selvarinth-ingest-XXXXXX" + std::string(ext);
    // mkostemps edits the template in place, so it needs a writable, NUL-terminated buffer.
    std::vector<char> buf(path.begin(), path.end());
    buf.push_back('\0');
    int fd = ::mkostemps(buf.data(), int(ext.size()), O_CLOEXEC);
    if (fd < 0) return Errorf("{}", std::strerror(errno));
    return std::unique_ptr<TempCopy>(new TempCopy(std::string(buf.data()), fd));
  }
  // Removes the file whether or not Close ran; the descriptor is closed here only if Close was not
  // called.
  ~TempCopy() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  Error Close() {
    // fd_ is cleared before close, so the destructor never closes the descriptor a second time,
    // even when close fails.
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return Errorf("{}", std::strerror(errno));
    return Error();
  }

 private:
  TempCopy(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_;
};

}  // namespace

std::string keyExt(std::string_view name) {
  // Scans backward and stops at the first slash. "dir.v2/clip" finds no dot in "clip" and gives
  // ".bin"; "archive.tar.gz" gives ".gz".
  for (std::size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (c == '/') break;
    if (c == '.') return std::string(name.substr(i - 1));
  }
  return ".bin";
}

std::string sourceKey(const db::Uuid& tenant, const db::Uuid& asset, std::string_view ext) {
  // For tenant T, asset A and ".mp4" the result is "t/T/assets/A/source.mp4", with each id in
  // Uuid::String form.
  return "t/" + tenant.String() + "/assets/" + asset.String() + "/source" + std::string(ext);
}

// Inserts the row with status "created" in a tenant transaction; the row is copied out only when
// the insert succeeded.
Result<sqlcgen::Asset> Service::CreateAsset(const Context& ctx, const db::Uuid& tenant, std::string_view name) const {
  sqlcgen::Asset row;
  Error err = store_->WithTenantTx(ctx, tenant, [&](sqlcgen::Queries& q) -> Error {
    auto created = q.CreateAsset(ctx, tenant, name, "created", "");
    if (!created.ok()) return created.error();
    row = std::move(*created);
    return Error();
  });
  if (err) return err;
  return row;
}

Error Service::setStatus(const Context& ctx, const db::Uuid& tenant, const db::Uuid& asset, std::string_view status,
                         std::string_view error_text) const {
  return store_->WithTenantTx(ctx, tenant, [&](sqlcgen::Queries& q) -> Error {
    return q.SetAssetStatus(ctx, asset, status, error_text);
  });
}

Error Service::fail(const Context& ctx, const db::Uuid& tenant, const db::Uuid& asset, const Error& err) const {
  // Recorded even when the ingest's own context has ended (a client that
  // went away must not leave the asset stuck in "uploading").
  Context record = ctx.Done() ? Context() : ctx;
  (void)setStatus(record, tenant, asset, "failed", err.message());
  return err;
}

void Service::emit(const Context& ctx, const db::Uuid& tenant, const db::Uuid& asset) const {
  // With no emitter configured no event is sent; an emit error is dropped and does not fail the
  // ingest.
  if (!emitter_) return;
  (void)emitter_->Emit(ctx, tenant, events::kAssetIngested, {{"asset_id", asset.String()}});
}

Error Service::IngestReader(const Context& ctx, storage::Reader& src, std::int64_t size, std::string_view ext,
                            const db::Uuid& tenant, const db::Uuid& asset) const {
  std::string key = sourceKey(tenant, asset, ext);
  // A failure to set "uploading" returns directly, without marking the asset failed.
  if (auto err = setStatus(ctx, tenant, asset, "uploading", "")) return err;

  auto copy = TempCopy::Create(ext);
  if (!copy.ok()) return fail(ctx, tenant, asset, Wrap("ingest: temp file", copy.error()));
  TempCopy& tmp = **copy;

  TeeReader tee(src, tmp.fd());
  // Size may be -1; PullFromURL passes that when no valid Content-Length came.
  if (auto err = backend_->Put(ctx, key, tee, size, "application/octet-stream")) {
    return fail(ctx, tenant, asset, Wrap("ingest: store", err));
  }
  // The copy must be closed before the probe reads it by path.
  if (auto err = tmp.Close()) return fail(ctx, tenant, asset, Wrap("ingest: close temp", err));

  // The key and the "probing" status are written in one transaction, so they land together or not
  // at all.
  Error recorded = store_->WithTenantTx(ctx, tenant, [&](sqlcgen::Queries& q) -> Error {
    if (auto err = q.SetAssetSourceKey(ctx, asset, key)) return err;
    return q.SetAssetStatus(ctx, asset, "probing", "");
  });
  if (recorded) return fail(ctx, tenant, asset, recorded);

  // Probes the local copy rather than the stored object, so the source is not read again.
  auto probed = probe::Probe(ctx, tmp.path());
  if (!probed.ok()) return fail(ctx, tenant, asset, Wrap("ingest: probe", probed.error()));

  Error stored = store_->WithTenantTx(ctx, tenant, [&](sqlcgen::Queries& q) -> Error {
    // Width and height are narrowed to 32-bit integers for the query.
    return q.SetAssetProbe(ctx, asset, probed->Duration, probed->Size, static_cast<std::int32_t>(probed->Width),
                           static_cast<std::int32_t>(probed->Height), probed->VideoCodec, probed->AudioCodec,
                           probed->Raw);
  });
  if (stored) return fail(ctx, tenant, asset, stored);

  emit(ctx, tenant, asset);
  return Error();
}

std::pair<db::Uuid, Error> Service::PullFromURL(const Context& ctx, std::string_view name, std::string_view url,
                                                const db::Uuid& tenant) const {
  auto created = CreateAsset(ctx, tenant, name);
  if (!created.ok()) return {db::Uuid(), created.error()};
  db::Uuid asset = created->ID;
  // From here on the asset id is returned even on error, so the caller knows which row holds the
  // failure.
  if (auto err = setStatus(ctx, tenant, asset, "pulling", "")) return {asset, err};

  // Only the URL's syntax is checked here; the transfer does the rest.
  if (auto parsed = boost::urls::parse_uri_reference(url); !parsed) {
    return {asset, fail(ctx, tenant, asset, Errorf("ingest: build request: parse {:?}: {}", url,
                                                     parsed.error().message()))};
  }
  storage::Transfer transfer(std::make_shared<storage::HandlePool>(), ctx);
  storage::HttpRequest req;
  req.method = "GET";
  req.url = std::string(url);
  req.max_redirects = kMaxRedirects;
  if (auto err = transfer.Start(std::move(req))) return {asset, fail(ctx, tenant, asset, Wrap("ingest: pull", err))};
  // Any status other than 200 fails the ingest, including other 2xx answers.
  if (transfer.status() != 200) {
    return {asset, fail(ctx, tenant, asset, Errorf("ingest: pull status {}", transfer.status()))};
  }

  std::int64_t size = -1;
  if (std::string_view cl = transfer.Header("content-length"); !cl.empty()) {
    std::int64_t v = 0;
    // At most 18 digits always fit in int64 (999999999999999999 < 9223372036854775807). A longer
    // value or any non-digit leaves size at -1.
    bool ok = cl.size() < 19;
    // Once ok turns false, the && stops any further accumulation.
    for (char c : cl) ok = ok && c >= '0' && c <= '9' && (v = v * 10 + (c - '0'), true);
    if (ok) size = v;
  }
  std::string_view last = url.substr(url.rfind('/') == std::string_view::npos ? 0 : url.rfind('/') + 1);
  ResponseReader body(transfer);
  return {asset, IngestReader(ctx, body, size, keyExt(last), tenant, asset)};
}

}  // namespace selvarinth::ingest
