/*
 * Serves the tus upload protocol over a file store. Serve sets deadlines and the common and CORS
 * headers, resolves the caller's tenant, applies the method override and the version check, then
 * dispatches on the path to creation, HEAD, PATCH, GET or DELETE. Handlers for an existing upload
 * go through LockAndLoad, which holds that upload's in-process lock for the rest of the handler
 * and makes other tenants' uploads look missing. Request bodies stream through ReceiveBody into
 * the data file at the stored offset, which is saved afterwards, and an upload that gains its last
 * byte goes to the completion queue. Concatenation locks every part, copies their bytes into a new
 * final upload, then removes the parts.
 */
#include "internal/tus/server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <set>

#include "internal/base/text.h"
#include "internal/json/writer.h"
#include "internal/tus/uuid.h"

namespace selvarinth::tus {

using httpcore::EqualFold;
using httpcore::Request;
using httpcore::ResponseWriter;

namespace {

// Sent as Tus-Resumable on every reply, and the only value a state-changing request may carry in
// its own Tus-Resumable header.
constexpr std::string_view kVersion = "1.0.0";
constexpr std::string_view kExtensions = "creation,creation-with-upload,termination,concatenation,creation-defer-length";
// Serves as the CORS preflight answer and as the Allow header when Serve refuses a method
// outright.
constexpr std::string_view kAllowMethods = "POST, HEAD, PATCH, OPTIONS, GET, DELETE";
// Request headers a cross-origin preflight is told it may send.
constexpr std::string_view kAllowHeaders =
    "Authorization, Origin, X-Requested-With, X-Request-ID, X-HTTP-Method-Override, Content-Type, Upload-Length, "
    "Upload-Offset, Tus-Resumable, Upload-Metadata, Upload-Defer-Length, Upload-Concat, Upload-Incomplete, "
    "Upload-Complete, Upload-Draft-Interop-Version";
// Response headers a cross-origin page may read; without them a browser client could not see
// Upload-Offset or Location.
constexpr std::string_view kExposeHeaders =
    "Upload-Offset, Location, Upload-Length, Tus-Version, Tus-Resumable, Tus-Max-Size, Tus-Extension, "
    "Upload-Metadata, Upload-Defer-Length, Upload-Concat, Upload-Incomplete, Upload-Complete, "
    "Upload-Draft-Interop-Version";
// Matched case-insensitively, with any parameters after a semicolon ignored; see IsOffsetStream.
constexpr std::string_view kOffsetStream = "application/offset+octet-stream";
// One buffer per request body or download: large enough that each write
// to disk moves several socket reads' worth of bytes, small enough that many
// uploads at once cost little memory.
constexpr std::size_t kBuffer = 256 << 10;

// A non-negative decimal integer without sign or blanks.
std::optional<std::int64_t> ParseCount(std::string_view s) {
  // INT64_MAX has 19 digits, so longer input cannot fit and is refused before the loop; leading
  // zeros count toward that limit too.
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Refuses the digit that would overflow: with v = 922337203685477580, a final '7' gives
    // exactly INT64_MAX, but '8' fails because (INT64_MAX - 8) / 10 is 922337203685477579.
    if (v > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Only the media type before any ';' matters, with trailing blanks trimmed, so
// 'Application/Offset+Octet-Stream; charset=x' passes; leading blanks are not trimmed.
bool IsOffsetStream(std::string_view content_type) {
  auto semi = content_type.find(';');
  std::string_view media = content_type.substr(0, semi);
  while (!media.empty() && media.back() == ' ') media.remove_suffix(1);
  return EqualFold(media, kOffsetStream);
}

Error ErrnoError(std::string_view op, const std::string& path, int err) {
  return Errorf("{} {}: {}", op, path, std::strerror(err));
}

// pwrite may write less than asked, so the loop retries the rest at the advanced offset until all
// n bytes land; interrupted calls are repeated, and any other failure returns the errno text.
Error WriteAllAt(int fd, const char* data, std::size_t n, std::int64_t at) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, data, n, at);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Error::New(std::strerror(errno));
    }
    data += w;
    n -= static_cast<std::size_t>(w);
    at += w;
  }
  return {};
}

// Copies the first `n` bytes of `src` into `dst` at `out`, advancing it.
Error CopyPrefix(int src, int dst, std::int64_t n, loff_t& out) {
  // Reading always starts at byte 0 of src, while dst's position comes from the caller, so several
  // parts can be appended one after another.
  loff_t in = 0;
  while (n > 0) {
    // Each kernel copy moves at most 1 GiB per call; the loop repeats until n bytes have moved,
    // and the call advances both in and out.
    ssize_t k = ::copy_file_range(src, &in, dst, &out, static_cast<std::size_t>(std::min<std::int64_t>(n, 1 << 30)), 0);
    if (k < 0) {
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        return Error::New(std::strerror(errno));
      }
      // No kernel copy between these files: carry on through a buffer.
      auto buf = std::make_unique_for_overwrite<char[]>(kBuffer);
      // The fallback resumes from the current in and out, so bytes the kernel already copied are
      // not copied again.
      while (n > 0) {
        ssize_t r = ::pread(src, buf.get(), static_cast<std::size_t>(std::min<std::int64_t>(n, kBuffer)), in);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return Error::New(std::strerror(errno));
        // A source that ends early would leave a gap in the destination, so it is an error rather
        // than a short copy.
        if (r == 0) return Error::New("data file shorter than its recorded offset");
        if (Error err = WriteAllAt(dst, buf.get(), static_cast<std::size_t>(r), out)) return err;
        out += r;
        in += r;
        n -= r;
      }
      return {};
    }
    if (k == 0) return Error::New("data file shorter than its recorded offset");
    n -= k;
  }
  return {};
}

}  // namespace

// Per-request state handed to every handler: owner is the caller's tenant in canonical form, and
// method is the effective method after any override, which can differ from r.method.
struct Server::Call {
  ResponseWriter& w;
  Request& r;
  std::string owner;
  std::string method;
};

// Pairs an upload's lock with its loaded record; the lock is released when this value is
// destroyed, so handlers keep it alive while they touch the upload.
struct Server::Locked {
  UploadLocks::Guard guard;
  Upload upload;
};

namespace {

// Every error body is a JSON object with one error member and a trailing newline; headers set
// before the call, such as CORS or Upload-Offset, go out with it.
void Fail(ResponseWriter& w, int status, std::string_view message) {
  json::Writer body;
  body.BeginObject().Member("error", message).EndObject();
  std::string text = body.Take();
  text += '\n';
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(text);
}

// 405 with an empty body.
void NotAllowed(ResponseWriter& w, std::string_view allow) {
  // Allow lists the methods the path does accept, which differ between the collection URL and an
  // upload URL.
  w.Header().Set("Allow", allow);
  w.WriteHeader(405);
}

}  // namespace

// The store is opened before the base path is checked; a missing trailing slash is appended, so
// '/v1/uploads' is served as '/v1/uploads/'.
Result<std::unique_ptr<Server>> Server::New(Options options) {
  auto store = FileStore::Open(options.dir);
  if (!store.ok()) return store.error();
  if (options.base_path.empty() || options.base_path.front() != '/') {
    return Errorf("tus: base path {} must start with /", Quote(options.base_path));
  }
  if (options.base_path.back() != '/') options.base_path += '/';
  return std::unique_ptr<Server>(new Server(std::move(options), std::move(*store)));
}

// completions_ is built from opts_.on_complete, which works because opts_ is declared, and so
// initialised, before it.
Server::Server(Options options, FileStore store)
    : opts_(std::move(options)), store_(std::move(store)), completions_(opts_.on_complete) {}

httpcore::Handler Server::AsHandler() {
  return [this](ResponseWriter& w, Request& r) { Serve(w, r); };
}

void Server::Serve(ResponseWriter& w, Request& r) {
  // method starts as the request's own and may be replaced by the override header below.
  Call c{w, r, {}, r.method};
  auto now = Clock::now();
  // Both deadlines start from the same instant; ReceiveBody and the download loop push them
  // forward as data moves.
  w.SetReadDeadline(now + opts_.read_timeout);
  w.SetWriteDeadline(now + opts_.write_timeout);

  auto& h = w.Header();
  h.Set("Tus-Resumable", kVersion);
  h.Set("X-Content-Type-Options", "nosniff");
  // CORS headers are set before any refusal below, so a browser can read even 401, 405 and 412
  // replies; Vary stops caches from serving one origin's reply to another.
  if (auto origin = r.header.Get("Origin"); !origin.empty()) {
    h.Set("Access-Control-Allow-Origin", origin);
    h.Set("Vary", "Origin");
    if (r.method == "OPTIONS") {
      h.Set("Access-Control-Allow-Methods", kAllowMethods);
      h.Set("Access-Control-Allow-Headers", kAllowHeaders);
      h.Set("Access-Control-Max-Age", "86400");
    } else {
      h.Set("Access-Control-Expose-Headers", kExposeHeaders);
    }
  }

  // Credentials are checked before the method, so every method, OPTIONS included, needs an owner.
  std::string owner = opts_.owner ? opts_.owner(r) : std::string();
  if (owner.empty()) return Fail(w, 401, "missing credentials");
  // A tenant given as a UUID is compared in canonical form, so different spellings of one UUID
  // match; anything else is used as given.
  c.owner = CanonicalUUID(owner).value_or(owner);

  // Only a POST can be overridden, and the override replaces the method wholesale before it is
  // checked against the allowed set.
  if (c.method == "POST" && r.header.Has("X-HTTP-Method-Override")) {
    c.method = std::string(r.header.Get("X-HTTP-Method-Override"));
  }
  if (c.method == "OPTIONS") return AnswerOptions(c);
  const std::string& m = c.method;
  if (m != "POST" && m != "HEAD" && m != "PATCH" && m != "GET" && m != "DELETE") return NotAllowed(w, kAllowMethods);
  // The version is checked only for state-changing methods; GET, HEAD and OPTIONS (answered above)
  // work without Tus-Resumable.
  if (m != "GET" && m != "HEAD" && r.header.Get("Tus-Resumable") != kVersion) {
    h.Set("Tus-Version", kVersion);
    return Fail(w, 412, "unsupported protocol version: Tus-Resumable must be 1.0.0");
  }

  std::string_view path = r.path;
  const std::string& base = opts_.base_path;
  // The collection URL matches with or without its trailing slash: for base '/v1/uploads/', both
  // '/v1/uploads/' and '/v1/uploads' reach Create.
  if (path == base || path == std::string_view(base).substr(0, base.size() - 1)) {
    if (m == "POST") return Create(c);
    return NotAllowed(w, "POST, OPTIONS");
  }
  if (!path.starts_with(base)) return Fail(w, 404, "upload not found");
  // The remainder is passed on unchecked; LockAndLoad validates it as an id.
  std::string_view id = path.substr(base.size());
  if (m == "POST") return NotAllowed(w, "HEAD, PATCH, GET, DELETE, OPTIONS");
  if (m == "HEAD") return Head(c, id);
  if (m == "PATCH") return Patch(c, id);
  if (m == "GET") return Get(c, id);
  return Delete(c, id);
}

void Server::AnswerOptions(Call& c) {
  c.w.Header().Set("Tus-Version", kVersion);
  c.w.Header().Set("Tus-Extension", kExtensions);
  c.w.WriteHeader(200);
}

std::optional<Server::Locked> Server::LockAndLoad(Call& c, std::string_view id) {
  // Invalid ids are refused before locking or loading, so they never reach the lock table or the
  // store.
  if (!FileStore::ValidID(id)) {
    Fail(c.w, 404, "upload not found");
    return std::nullopt;
  }
  // Waits up to lock_wait; a timeout is answered 423 so the client retries instead of giving up.
  auto guard = locks_.Acquire(id, opts_.lock_wait);
  if (!guard) {
    Fail(c.w, 423, "upload is busy with another request; retry later");
    return std::nullopt;
  }
  auto upload = store_.Load(id);
  if (!upload.ok()) {
    if (upload.error().Is(ErrUploadNotFound)) {
      Fail(c.w, 404, "upload not found");
    } else {
      // Load failures other than not-found are logged in detail, but the client sees only a
      // generic 500.
      opts_.logger.Error("tus upload unreadable", {{"upload", id}, {"err", upload.error()}});
      Fail(c.w, 500, "internal error");
    }
    return std::nullopt;
  }
  // Another tenant's upload looks exactly like a missing one.
  if (upload->owner != c.owner) {
    Fail(c.w, 404, "upload not found");
    return std::nullopt;
  }
  return Locked{std::move(*guard), std::move(*upload)};
}

// With no Host in the request the bare path is returned.
std::string Server::Location(const Call& c, std::string_view id) const {
  std::string path = opts_.base_path + std::string(id);
  if (c.r.host.empty()) return path;
  return "http://" + c.r.host + path;
}

// Rebuilt from the stored part ids in the client's order, e.g. 'final;/v1/uploads/a
// /v1/uploads/b', with repeated ids kept.
std::string Server::ConcatURLs(const Upload& u) const {
  std::string out = "final;";
  for (std::size_t i = 0; i < u.partials.size(); ++i) {
    if (i > 0) out += ' ';
    out += opts_.base_path + u.partials[i];
  }
  return out;
}

void Server::Complete(const Upload& u) {
  CompletedUpload done{u.id, *u.size, u.metadata, store_.DataPath(u.id), u.owner};
  // Hand returns false while the queue is stopping; the upload then stays on disk without its
  // callback, and the request still succeeds.
  if (!completions_.Hand(std::move(done))) {
    opts_.logger.Warn("tus upload completed while stopping; left in the upload directory", {{"upload", u.id}});
  }
}

Server::BodyEnd Server::ReceiveBody(Call& c, Upload& u, std::int64_t limit, Error& err) {
  std::string path = store_.DataPath(u.id);
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    err = ErrnoError("open", path, errno);
    return BodyEnd::kWriteFailed;
  }
  // Every write lands at start + written rather than at the file position, so the truncation below
  // and the writes agree on where new bytes go.
  const std::int64_t start = u.offset;
  // Bytes past the recorded offset are left from a request that broke off
  // before its offset was saved: they do not count.
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size > start) {
    if (::ftruncate(fd, start) != 0) {
      err = ErrnoError("truncate", path, errno);
      ::close(fd);
      return BodyEnd::kWriteFailed;
    }
  }

  // fill counts buffered bytes not yet written, received counts every byte read for the limit
  // check, and written counts bytes on disk past start.
  auto buf = std::make_unique_for_overwrite<char[]>(kBuffer);
  std::size_t fill = 0;
  std::int64_t received = 0;
  std::int64_t written = 0;
  BodyEnd end = BodyEnd::kDone;
  auto flush = [&]() -> Error {
    if (Error e = WriteAllAt(fd, buf.get(), fill, start + written)) return Errorf("write {}: {}", path, e.message());
    written += static_cast<std::int64_t>(fill);
    fill = 0;
    return {};
  };
  while (true) {
    // Each read fills the rest of the buffer; a read returning 0 is the end of the body.
    auto got = c.r.body->Read(buf.get() + fill, kBuffer - fill);
    auto now = Clock::now();
    c.w.SetReadDeadline(now + opts_.read_timeout);
    c.w.SetWriteDeadline(now + opts_.write_timeout);
    if (!got.ok()) {
      err = got.error();
      end = BodyEnd::kBroken;
      break;
    }
    if (*got == 0) break;
    received += static_cast<std::int64_t>(*got);
    // The check uses bytes received, so the read that crosses the limit is refused before it is
    // buffered: with limit 10 and reads of 8 and 5, received reaches 13 and the body is rejected.
    if (limit >= 0 && received > limit) {
      end = BodyEnd::kTooLong;
      break;
    }
    fill += *got;
    if (fill == kBuffer) {
      if (Error e = flush()) {
        err = e;
        end = BodyEnd::kWriteFailed;
        break;
      }
    }
  }
  // Bytes flushed before the overflow are removed again by truncating back to start.
  if (end == BodyEnd::kTooLong) {
    // Refused whole: the upload stays as it was before this request.
    if (::ftruncate(fd, start) != 0) opts_.logger.Error("tus truncate failed", {{"upload", u.id}, {"err", std::strerror(errno)}});
    ::close(fd);
    return end;
  }
  // After a broken body the buffered rest is still written, so everything that arrived counts;
  // after a failed write the buffer is dropped.
  if (end != BodyEnd::kWriteFailed && fill > 0) {
    if (Error e = flush()) {
      err = e;
      end = BodyEnd::kWriteFailed;
    }
  }
  ::close(fd);
  // The offset is saved in every case but kTooLong, including a write failure, so bytes flushed
  // before that failure are kept.
  u.offset = start + written;
  if (Error e = store_.Save(u)) {
    // A save failure turns any outcome into kWriteFailed but keeps an earlier write error as the
    // reported cause.
    if (end != BodyEnd::kWriteFailed) err = e;
    end = BodyEnd::kWriteFailed;
  }
  return end;
}

void Server::Create(Call& c) {
  auto& hdr = c.r.header;
  // Metadata is parsed first because the tenant check needs it; a bad header is answered 400 with
  // the parser's message naming the pair.
  auto metadata = ParseMetadata(hdr.Get("Upload-Metadata"));
  if (!metadata.ok()) return Fail(c.w, 400, metadata.error().message());
  auto tenant = metadata->find("tenant_id");
  std::optional<std::string> tenant_id;
  // A missing, non-UUID or foreign tenant_id ends in the same 403, compared against the canonical
  // owner Serve stored.
  if (tenant != metadata->end()) tenant_id = CanonicalUUID(tenant->second);
  if (!tenant_id || *tenant_id != c.owner) {
    return Fail(c.w, 403, "tenant_id metadata must name the tenant of the caller");
  }

  std::string_view concat = hdr.Get("Upload-Concat");
  // A final concatenation takes its own path before any length header is read; otherwise only
  // 'partial' or no value is allowed.
  if (concat.starts_with("final;")) return CreateFinal(c, concat.substr(6), std::move(*metadata));
  if (!concat.empty() && concat != "partial") return Fail(c.w, 400, "invalid Upload-Concat");

  Upload u;
  u.partial = concat == "partial";
  u.metadata = std::move(*metadata);
  u.owner = c.owner;
  bool has_length = hdr.Has("Upload-Length");
  bool has_defer = hdr.Has("Upload-Defer-Length");
  if (has_length && has_defer) return Fail(c.w, 400, "Upload-Length and Upload-Defer-Length exclude each other");
  // Exactly one of the two length headers must be present; a deferred length leaves size unset
  // until a PATCH supplies it.
  if (has_defer) {
    if (hdr.Get("Upload-Defer-Length") != "1") return Fail(c.w, 400, "invalid Upload-Defer-Length: must be 1");
  } else if (has_length) {
    auto n = ParseCount(hdr.Get("Upload-Length"));
    if (!n) return Fail(c.w, 400, "invalid Upload-Length: must be a non-negative integer");
    u.size = *n;
  } else {
    return Fail(c.w, 400, "missing Upload-Length or Upload-Defer-Length");
  }
  bool with_body = IsOffsetStream(hdr.Get("Content-Type"));
  // An announced body longer than the length is refused before anything is created; a deferred
  // length has no such check.
  if (with_body && u.size && c.r.content_length > *u.size) {
    return Fail(c.w, 413, "body exceeds the upload's length");
  }

  auto created = store_.Create(std::move(u));
  if (!created.ok()) {
    opts_.logger.Error("tus create failed", {{"err", created.error()}});
    return Fail(c.w, 500, "internal error");
  }
  Upload& up = *created;
  auto guard = locks_.Acquire(up.id, opts_.lock_wait);  // nobody else knows the id yet
  if (with_body) {
    Error err;
    // The limit is the whole length for a fresh upload, or -1 (unlimited) when the length is
    // deferred.
    switch (ReceiveBody(c, up, up.size ? *up.size : -1, err)) {
      case BodyEnd::kTooLong:
        // Unlike PATCH, an oversize creation body removes the new upload entirely, since the
        // client never got its Location.
        if (Error e = store_.Remove(up.id)) opts_.logger.Error("tus remove failed", {{"upload", up.id}, {"err", e}});
        return Fail(c.w, 413, "body exceeds the upload's length");
      case BodyEnd::kWriteFailed:
        opts_.logger.Error("tus write failed", {{"upload", up.id}, {"err", err}});
        return Fail(c.w, 500, "internal error");
      case BodyEnd::kBroken:  // what arrived is kept; the client resumes from the offset
      case BodyEnd::kDone:
        break;
    }
    // Only creation-with-upload reports an offset; a plain creation answers with Location alone.
    c.w.Header().Set("Upload-Offset", std::to_string(up.offset));
  }
  // Partial uploads never reach on_complete; CreateFinal consumes them instead.
  if (!up.partial && up.Complete()) Complete(up);
  c.w.Header().Set("Location", Location(c, up.id));
  c.w.WriteHeader(201);
}

void Server::CreateFinal(Call& c, std::string_view list, Metadata metadata) {
  auto& hdr = c.r.header;
  // Length headers are refused because the final length is the sum of the parts' offsets.
  if (hdr.Has("Upload-Length") || hdr.Has("Upload-Defer-Length")) {
    return Fail(c.w, 400, "a final upload takes its length from its parts");
  }
  std::vector<std::string> ids;
  std::size_t pos = 0;
  // Splits the list on single blanks and skips empty pieces, so doubled or trailing blanks do no
  // harm.
  while (pos < list.size()) {
    std::size_t blank = list.find(' ', pos);
    std::string_view url = list.substr(pos, blank == std::string_view::npos ? std::string_view::npos : blank - pos);
    pos = blank == std::string_view::npos ? list.size() : blank + 1;
    if (url.empty()) continue;
    std::string_view path = url;
    if (path.starts_with("http://") || path.starts_with("https://")) {
      auto slash = path.find('/', path.find("//") + 2);
      path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
    }
    path = path.substr(0, path.find_first_of("?#"));
    std::string_view id = path.starts_with(opts_.base_path) ? path.substr(opts_.base_path.size()) : std::string_view();
    if (!FileStore::ValidID(id)) return Fail(c.w, 400, fmt::format("invalid Upload-Concat: {} is no upload here", Quote(url)));
    ids.emplace_back(id);
  }
  if (ids.empty()) return Fail(c.w, 400, "invalid Upload-Concat: no partial uploads");

  // Lock every part (in id order, so two concatenations cannot deadlock).
  std::set<std::string> unique(ids.begin(), ids.end());
  // Guards live until the function returns, so no part can be patched or deleted while it is
  // checked and copied.
  std::vector<UploadLocks::Guard> guards;
  std::map<std::string, Upload, std::less<>> parts;
  for (const auto& id : unique) {
    auto guard = locks_.Acquire(id, opts_.lock_wait);
    if (!guard) return Fail(c.w, 423, "upload is busy with another request; retry later");
    guards.push_back(std::move(*guard));
    auto part = store_.Load(id);
    if (!part.ok() && !part.error().Is(ErrUploadNotFound)) {
      opts_.logger.Error("tus upload unreadable", {{"upload", id}, {"err", part.error()}});
      return Fail(c.w, 500, "internal error");
    }
    // Another tenant's part is reported as not found, the same as a missing one.
    if (!part.ok() || part->owner != c.owner) return Fail(c.w, 404, fmt::format("partial upload {} not found", id));
    // Only partial uploads that have received all their bytes may be joined.
    if (!part->partial) return Fail(c.w, 400, fmt::format("upload {} is not a partial upload", id));
    if (!part->Complete()) return Fail(c.w, 400, fmt::format("partial upload {} is not complete", id));
    parts.emplace(id, std::move(*part));
  }
  std::int64_t total = 0;
  // Totals follow the client's list, so a part named twice is counted twice; the overflow check
  // keeps the sum within int64.
  for (const auto& id : ids) {
    std::int64_t n = parts.at(id).offset;
    if (n > INT64_MAX - total) return Fail(c.w, 400, "final upload too large");
    total += n;
  }
  Upload u;
  u.final = true;
  // The final size is known at once, but its offset stays at 0 until the copy succeeds.
  u.size = total;
  u.partials = ids;
  u.metadata = std::move(metadata);
  u.owner = c.owner;
  auto created = store_.Create(std::move(u));
  if (!created.ok()) {
    opts_.logger.Error("tus create failed", {{"err", created.error()}});
    return Fail(c.w, 500, "internal error");
  }
  Upload& up = *created;
  auto guard = locks_.Acquire(up.id, opts_.lock_wait);
  auto concatenate = [&]() -> Error {
    std::string path = store_.DataPath(up.id);
    int dst = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (dst < 0) return ErrnoError("open", path, errno);
    // out runs across all parts, so each part is appended right after the previous one in list
    // order.
    loff_t out = 0;
    Error err;
    for (const auto& id : ids) {
      std::string src_path = store_.DataPath(id);
      int src = ::open(src_path.c_str(), O_RDONLY | O_CLOEXEC);
      if (src < 0) {
        err = ErrnoError("open", src_path, errno);
        break;
      }
      err = CopyPrefix(src, dst, parts.at(id).offset, out);
      ::close(src);
      // Large parts take a while to copy; the reply is still to come.
      c.w.SetWriteDeadline(Clock::now() + opts_.write_timeout);
      if (err) {
        err = Errorf("copy {}: {}", src_path, err.message());
        break;
      }
    }
    // A close failure can report a deferred write error, so it counts unless an earlier error is
    // already set.
    if (::close(dst) != 0 && !err) err = ErrnoError("close", path, errno);
    if (err) return err;
    // The offset is saved only after every byte is copied, so a failed copy never leaves a final
    // upload claiming data it lacks.
    up.offset = total;
    return store_.Save(up);
  };
  if (Error err = concatenate()) {
    opts_.logger.Error("tus concatenation failed", {{"upload", up.id}, {"err", err}});
    (void)store_.Remove(up.id);
    return Fail(c.w, 500, "internal error");
  }
  // The parts live on inside the final upload; keeping them would hold
  // every byte twice.
  for (const auto& id : unique) {
    // A part that cannot be removed is only logged, since the final upload already holds its
    // bytes.
    if (Error err = store_.Remove(id)) opts_.logger.Error("tus remove failed", {{"upload", id}, {"err", err}});
  }
  // A final upload is complete once created, so it goes to on_complete at once.
  Complete(up);
  c.w.Header().Set("Location", Location(c, up.id));
  c.w.WriteHeader(201);
}

void Server::Head(Call& c, std::string_view id) {
  auto locked = LockAndLoad(c, id);
  if (!locked) return;
  const Upload& u = locked->upload;
  auto& h = c.w.Header();
  // no-store keeps caches from serving a stale offset that would make a client resume from the
  // wrong byte.
  h.Set("Cache-Control", "no-store");
  h.Set("Upload-Offset", std::to_string(u.offset));
  // A deferred length is reported as Upload-Defer-Length: 1 until a PATCH supplies it.
  if (u.size) h.Set("Upload-Length", std::to_string(*u.size));
  else h.Set("Upload-Defer-Length", "1");
  if (!u.metadata.empty()) h.Set("Upload-Metadata", EncodeMetadata(u.metadata));
  if (u.partial) h.Set("Upload-Concat", "partial");
  if (u.final) h.Set("Upload-Concat", ConcatURLs(u));
  c.w.WriteHeader(200);
}

void Server::Patch(Call& c, std::string_view id) {
  auto locked = LockAndLoad(c, id);
  if (!locked) return;
  Upload& u = locked->upload;
  auto& hdr = c.r.header;
  // Checks run in this order, so a wrong Content-Type is reported before a final upload or a bad
  // offset.
  if (!IsOffsetStream(hdr.Get("Content-Type"))) {
    return Fail(c.w, 415, "Content-Type must be application/offset+octet-stream");
  }
  if (u.final) return Fail(c.w, 403, "a final upload cannot be changed");
  if (!hdr.Has("Upload-Offset")) return Fail(c.w, 400, "missing Upload-Offset");
  auto offset = ParseCount(hdr.Get("Upload-Offset"));
  if (!offset) return Fail(c.w, 400, "invalid Upload-Offset: must be a non-negative integer");
  // Captured before the length can change: for a deferred upload at offset 10, a PATCH announcing
  // length 10 with an empty body completes it, and the false was_complete lets the hand-off below
  // happen once.
  const bool was_complete = u.Complete();
  if (hdr.Has("Upload-Length")) {
    auto n = ParseCount(hdr.Get("Upload-Length"));
    if (!n) return Fail(c.w, 400, "invalid Upload-Length: must be a non-negative integer");
    if (u.size && *n != *u.size) return Fail(c.w, 400, "Upload-Length differs from the upload's length");
    // A length below the bytes already stored could never be reached.
    if (*n < u.offset) return Fail(c.w, 400, "Upload-Length is below the upload's offset");
    u.size = *n;
  }
  // On a mismatch the current offset goes back in the header, so the client can resume from it.
  if (*offset != u.offset) {
    c.w.Header().Set("Upload-Offset", std::to_string(u.offset));
    return Fail(c.w, 409, fmt::format("Upload-Offset {} does not match the upload's offset {}", *offset, u.offset));
  }
  // With size 100 and offset 40 the body may hold at most 60 bytes; a Content-Length of 61 is
  // refused before anything is read.
  std::int64_t limit = u.size ? *u.size - u.offset : -1;
  if (limit >= 0 && c.r.content_length > limit) return Fail(c.w, 413, "body exceeds the upload's length");

  Error err;
  BodyEnd end = ReceiveBody(c, u, limit, err);
  // The file was cut back and the offset not saved, so the upload is unchanged.
  if (end == BodyEnd::kTooLong) return Fail(c.w, 413, "body exceeds the upload's length");
  if (end == BodyEnd::kWriteFailed) {
    opts_.logger.Error("tus write failed", {{"upload", u.id}, {"err", err}});
    return Fail(c.w, 500, "internal error");
  }
  // Even a body that broke off after its last byte completes the upload.
  if (!u.partial && u.Complete() && !was_complete) Complete(u);
  // The new offset is reported even for a broken body, so the client knows where to resume.
  c.w.Header().Set("Upload-Offset", std::to_string(u.offset));
  if (end == BodyEnd::kBroken) return Fail(c.w, 400, "upload body broke off: " + err.message());
  c.w.WriteHeader(204);
}

void Server::Get(Call& c, std::string_view id) {
  // The lock covers only opening the file and reading the offset; the descriptor stays open after
  // the Locked value leaves scope.
  int fd = -1;
  std::int64_t size = 0;
  {
    auto locked = LockAndLoad(c, id);
    if (!locked) return;
    std::string path = store_.DataPath(locked->upload.id);
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      opts_.logger.Error("tus open failed", {{"upload", locked->upload.id}, {"err", std::strerror(errno)}});
      return Fail(c.w, 500, "internal error");
    }
    // Only bytes below the recorded offset are sent; anything past it in the file does not count
    // yet.
    size = locked->upload.offset;
  }
  // Bytes below the offset never change, so the download needs no lock.
  c.w.Header().Set("Content-Type", "application/octet-stream");
  c.w.Header().Set("Content-Disposition", "attachment");
  c.w.Header().Set("Content-Length", std::to_string(size));
  c.w.WriteHeader(200);
  auto buf = std::make_unique_for_overwrite<char[]>(kBuffer);
  std::int64_t sent = 0;
  while (sent < size) {
    ssize_t n = ::pread(fd, buf.get(), static_cast<std::size_t>(std::min<std::int64_t>(size - sent, kBuffer)), sent);
    if (n < 0 && errno == EINTR) continue;
    // Content-Length is already sent, so a read error or early end of file aborts the connection
    // instead of sending a short body.
    if (n <= 0) {
      c.w.Abort();
      break;
    }
    // A failed write ends the loop; the write deadline moves forward only after a successful one.
    if (c.w.Write(std::string_view(buf.get(), static_cast<std::size_t>(n)))) break;
    c.w.SetWriteDeadline(Clock::now() + opts_.write_timeout);
    sent += n;
  }
  ::close(fd);
}

void Server::Delete(Call& c, std::string_view id) {
  auto locked = LockAndLoad(c, id);
  if (!locked) return;
  // Removal happens under the upload's lock, so it cannot overlap another request that holds that
  // lock.
  if (Error err = store_.Remove(locked->upload.id)) {
    opts_.logger.Error("tus remove failed", {{"upload", locked->upload.id}, {"err", err}});
    return Fail(c.w, 500, "internal error");
  }
  c.w.WriteHeader(204);
}

}  // namespace selvarinth::tus
