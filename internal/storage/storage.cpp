/*
 * Picks a storage backend by exact, case-sensitive name. An empty name or "local" goes to NewLocal
 * and "s3" goes to NewS3. Any other name fails with the name quoted. Also defines ErrNotFound, the
 * error that backends return for a missing key.
 */
#include "internal/storage/storage.h"

#include "internal/base/text.h"

namespace selvarinth::storage {

const Error ErrNotFound = Error::New("storage: object not found");

Result<BackendPtr> New(std::string_view backend, std::string_view local_root, std::string_view s3_endpoint,
                       std::string_view s3_bucket, std::string_view s3_access_key, std::string_view s3_secret_key,
                       std::string_view s3_region, bool s3_use_ssl) {
  if (backend.empty() || backend == "local") return NewLocal(local_root);
  if (backend == "s3") return NewS3(s3_endpoint, s3_bucket, s3_access_key, s3_secret_key, s3_region, s3_use_ssl);
  return Errorf("storage: unknown backend {} (want local|s3)", Quote(backend));
}

}  // namespace selvarinth::storage
