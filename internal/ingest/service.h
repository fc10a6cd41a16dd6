// Asset ingest: turns an incoming source (a pulled URL or a completed
// resumable upload) into an asset in status "ready": the bytes go to object
// storage and, in the same single pass, to a private temporary copy that
// ffprobe reads; duration, size, frame size, codecs and the full probe
// output are recorded; "asset.ingested" is emitted.
//
// Asset statuses driven here: created -> pulling -> uploading -> probing ->
// ready, or failed with the error text recorded on the asset.
//
// Thread-safety: a Service holds no mutable state; the store, backend and
// emitter it uses are shared and safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/uuid.h"
#include "internal/events/emitter.h"
#include "internal/storage/reader.h"
#include "internal/storage/storage.h"
#include "internal/store/store.h"

namespace selvarinth::ingest {

// The extension of an object key from a file name: from the last "." to the
// end, unless a "/" comes first; ".bin" when there is none. Case is kept.
std::string keyExt(std::string_view name);
// "t/<tenant>/assets/<asset>/source<ext>".
std::string sourceKey(const db::Uuid& tenant, const db::Uuid& asset, std::string_view ext);

class Service {
 public:
  // REQUIRES: store and backend (and the emitter, when given) outlive the
  // Service. Without an emitter no events are emitted.
  Service(store::Store& store, storage::Backend& backend, const events::Emitter* emitter)
      : store_(&store), backend_(&backend), emitter_(emitter) {}

  // A new asset in status "created" with an empty source key.
  Result<sqlcgen::Asset> CreateAsset(const Context& ctx, const db::Uuid& tenant, std::string_view name) const;

  // Stores, probes and completes the existing asset `asset`. `size` is the
  // source's announced length or -1. Errors are returned and recorded on the
  // asset ("failed"), except a failure to mark it "uploading", which leaves
  // its status as it was.
  Error IngestReader(const Context& ctx, storage::Reader& src, std::int64_t size, std::string_view ext,
                     const db::Uuid& tenant, const db::Uuid& asset) const;

  // Creates an asset and ingests the body of a GET of `url` (http or https
  // only, redirects included, at most 10). Returns the asset id also with
  // most errors (zero only when the asset could not be created).
  std::pair<db::Uuid, Error> PullFromURL(const Context& ctx, std::string_view name, std::string_view url,
                                         const db::Uuid& tenant) const;

 private:
  // Records the failure on the asset (best effort) and returns `err`.
  Error fail(const Context& ctx, const db::Uuid& tenant, const db::Uuid& asset, const Error& err) const;
  Error setStatus(const Context& ctx, const db::Uuid& tenant, const db::Uuid& asset, std::string_view status,
                  std::string_view error_text) const;
  void emit(const Context& ctx, const db::Uuid& tenant, const db::Uuid& asset) const;

  store::Store* store_;
  storage::Backend* backend_;
  const events::Emitter* emitter_;
};

inline Service New(store::Store& store, storage::Backend& backend, const events::Emitter* emitter) {
  return Service(store, backend, emitter);
}

}  // namespace selvarinth::ingest
