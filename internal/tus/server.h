// A tus 1.0.0 resumable-upload server over a FileStore, served as an
// httpcore::Handler mounted at a path prefix (e.g. "/v1/uploads/").
//
// Protocol: OPTIONS, POST (creation, creation-with-upload,
// creation-defer-length, concatenation of partial uploads into a final
// one), HEAD, PATCH, GET (the stored bytes), DELETE (termination); a POST
// carrying "X-HTTP-Method-Override" acts as the method named there. Every
// reply carries "Tus-Resumable: 1.0.0", "X-Content-Type-Options: nosniff"
// and, for a request with an Origin, the CORS headers; errors are JSON
// {"error": "..."} bodies (405 has none). No maximum size.
//
// Tenancy: `owner` names the authenticated caller's tenant for a request
// (empty: not authenticated, answered 401). A creation must carry
// "tenant_id" metadata naming that tenant (403 otherwise, nothing made);
// every upload remembers its creator, and requests of any other tenant for
// it, or for ids that are not ours, are answered 404 without touching it.
//
// Streaming: PATCH and creation bodies go to the data file as they arrive
// (through one fixed buffer); the read deadline is set `read_timeout` and
// the write deadline `write_timeout` ahead at the start of a request and
// after every read of its body, so a stalled body ends the request. The
// bytes received before a body broke off are kept and counted; a body
// longer than the announced length is refused (413) and leaves the upload
// exactly as it was.
//
// Completion: when an upload (not a partial one) receives its last byte,
// the request that did it hands it to `on_complete` through Completions
// (one consumer thread, one upload after another) and answers only once it
// was taken. Partial uploads are removed once a final upload made of them
// exists.
//
// Concurrency: requests on one upload are serialised by an in-process lock;
// one that cannot get it within `lock_wait` is answered 423. There are no
// locks across processes. Thread-safe; stop the HTTP server before
// destroying the Server.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/httpcore/http.h"
#include "internal/logging/logger.h"
#include "internal/tus/completions.h"
#include "internal/tus/locks.h"
#include "internal/tus/store.h"

namespace selvarinth::tus {

struct Options {
  std::string dir;        // upload directory, created (0755) when missing
  std::string base_path;  // prefix the handler is mounted at, e.g. "/v1/uploads/"
  std::function<std::string(const httpcore::Request&)> owner;
  std::function<void(const CompletedUpload&)> on_complete;
  std::chrono::steady_clock::duration read_timeout = std::chrono::seconds(60);
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(120);
  std::chrono::steady_clock::duration lock_wait = std::chrono::seconds(5);
  logging::Logger logger;
};

class Server {
 public:
  // Opens the store and starts the completion thread.
  static Result<std::unique_ptr<Server>> New(Options options);
  ~Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void Serve(httpcore::ResponseWriter& w, httpcore::Request& r);
  // A Handler calling Serve; the Server must outlive it.
  httpcore::Handler AsHandler();

  const FileStore& store() const { return store_; }

 private:
  Server(Options options, FileStore store);

  struct Call;
  void AnswerOptions(Call& c);
  void Create(Call& c);
  void CreateFinal(Call& c, std::string_view list, Metadata metadata);
  void Head(Call& c, std::string_view id);
  void Patch(Call& c, std::string_view id);
  void Get(Call& c, std::string_view id);
  void Delete(Call& c, std::string_view id);

  // Loads an upload the caller may see, under its lock; answers the
  // request itself (404, 423, 500) and returns nothing otherwise.
  struct Locked;
  std::optional<Locked> LockAndLoad(Call& c, std::string_view id);

  enum class BodyEnd { kDone, kBroken, kTooLong, kWriteFailed };
  // Appends the request body to `upload` at its offset, at most `limit`
  // bytes (negative: unlimited). Saves the new offset unless the body was
  // too long, in which case the file is cut back and nothing changes.
  BodyEnd ReceiveBody(Call& c, Upload& upload, std::int64_t limit, Error& err);
  // Hands a just-completed upload to on_complete.
  void Complete(const Upload& upload);

  std::string Location(const Call& c, std::string_view id) const;
  std::string ConcatURLs(const Upload& upload) const;

  const Options opts_;
  const FileStore store_;
  UploadLocks locks_;
  Completions completions_;
};

}  // namespace selvarinth::tus
