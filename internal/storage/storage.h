// Object storage: source videos and HLS renditions live under keys such as
// "t/<tenant>/assets/<asset>/hls/<file>" in either a local directory tree or
// an S3-compatible bucket. Backend hides which; New picks one from the
// storage settings once at start.
//
// Key layout shared by the programs:
//   t/<tenant>/assets/<asset>/source<ext>   source, written by the API
//   t/<tenant>/assets/<asset>/hls/<file>    renditions, written by the worker
//
// Thread-safety: a Backend holds no mutable state visible to callers and may
// be used from any number of threads at once. Streams returned by Get belong
// to the caller, who must close them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/storage/reader.h"

namespace selvarinth::storage {

// "storage: object not found": Get, Stat and Delete of a missing key.
extern const Error ErrNotFound;

struct ObjectInfo {
  std::string Key;
  std::int64_t Size = 0;
  std::string ContentType;  // empty when the store does not record one
  std::chrono::system_clock::time_point LastModified;
  std::string ETag;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Removes the object; ErrNotFound when it does not exist.
  virtual Error Delete(const Context& ctx, std::string_view key) = 0;

  // The object's bytes as a stream; ErrNotFound (and no stream) when it
  // does not exist. The stream reads under `ctx`.
  virtual Result<ReaderPtr> Get(const Context& ctx, std::string_view key) = 0;

  // The keys that begin with `prefix`, in byte order.
  virtual Result<std::vector<std::string>> List(const Context& ctx, std::string_view prefix) = 0;

  // A URL that lets its holder GET the object for `lifetime` without
  // credentials. Backends without such URLs fail.
  virtual Result<std::string> PresignGet(const Context& ctx, std::string_view key, Duration lifetime) = 0;

  // Stores everything `src` yields (until its end) as the object `key`,
  // replacing any previous object whole. `size` is the number of bytes
  // when known, -1 otherwise; `content_type` is recorded where the store
  // keeps one. Readers of the key never see a partly written object.
  virtual Error Put(const Context& ctx, std::string_view key, Reader& src, std::int64_t size,
                    std::string_view content_type) = 0;

  // Size, type, time and tag of the object; ErrNotFound when missing.
  virtual Result<ObjectInfo> Stat(const Context& ctx, std::string_view key) = 0;
};

using BackendPtr = std::unique_ptr<Backend>;

// The backend the settings name: "local" or empty gives NewLocal(local_root),
// "s3" gives NewS3 with the six S3 settings; any other name fails with
// "storage: unknown backend %q (want local|s3)". Sends no network traffic.
Result<BackendPtr> New(std::string_view backend, std::string_view local_root, std::string_view s3_endpoint,
                       std::string_view s3_bucket, std::string_view s3_access_key, std::string_view s3_secret_key,
                       std::string_view s3_region, bool s3_use_ssl);

// A store in the directory `root` (made absolute against the working
// directory now, and created with its parents, mode 0755).
Result<BackendPtr> NewLocal(std::string_view root);

// A store in `bucket` of the S3-compatible service at `endpoint`
// ("host" or "host:port", no scheme or path), over HTTPS when `use_ssl`.
// An empty region means "us-east-1"; an empty access key sends unsigned
// requests. Sends no request: bad settings show at the first operation.
Result<BackendPtr> NewS3(std::string_view endpoint, std::string_view bucket, std::string_view access_key,
                         std::string_view secret_key, std::string_view region, bool use_ssl);

}  // namespace selvarinth::storage
