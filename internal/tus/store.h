// The file store under the tus server: each upload is a data file named by
// its id in one directory, plus a sidecar "<id>.info" holding its
// description as JSON:
//   {"id","size" (null while deferred),"size_is_deferred","offset",
//    "metadata" (key -> base64 of the value),"is_partial","is_final",
//    "partial_uploads" (ids),"owner","storage":{"type":"filestore","path"}}
// The sidecar is replaced atomically (temporary file + rename), so a reader
// sees the old description or the new one, never a torn one.
//
// Ids are 32 lower-case hex digits from the secure random source; ValidID
// is checked before any id becomes a path, so no id from a request can name
// a file outside the directory.
//
// Thread-safety: the store itself is stateless beyond its directory; callers
// serialise work on one upload with UploadLocks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/tus/metadata.h"

namespace selvarinth::tus {

// Shared error value: no upload with that id (or its sidecar is missing).
extern const Error ErrUploadNotFound;

struct Upload {
  std::string id;
  std::optional<std::int64_t> size;  // nothing while the length is deferred
  std::int64_t offset = 0;
  Metadata metadata;
  bool partial = false;
  bool final = false;
  std::vector<std::string> partials;  // ids of the parts of a final upload
  std::string owner;                  // tenant id of the creator

  bool Complete() const { return size.has_value() && offset == *size; }
};

class FileStore {
 public:
  // Creates `dir` (mode 0755, parents too) when missing and returns a store
  // rooted at its absolute path.
  static Result<FileStore> Open(std::string_view dir);

  static bool ValidID(std::string_view id);

  const std::string& dir() const { return dir_; }
  std::string DataPath(std::string_view id) const;
  std::string InfoPath(std::string_view id) const;

  // Gives `upload` a fresh id, creates its empty data file and its sidecar.
  Result<Upload> Create(Upload upload) const;
  // REQUIRES: ValidID(id). ErrUploadNotFound when the sidecar is missing.
  Result<Upload> Load(std::string_view id) const;
  Error Save(const Upload& upload) const;
  // Removes the data file and the sidecar; missing files are no error.
  Error Remove(std::string_view id) const;

 private:
  explicit FileStore(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

// The sidecar document of `upload` stored at `data_path`, and back.
std::string EncodeInfo(const Upload& upload, std::string_view data_path);
Result<Upload> DecodeInfo(std::string_view text);

}  // namespace selvarinth::tus
