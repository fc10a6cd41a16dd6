// The S3-compatible store behind NewS3, on libcurl with our own Signature
// Version 4. Bodies stream both ways: Put sends a known-size stream as one
// request and an unknown-size one as a multipart upload, part by part (one
// part buffered at a time); Get returns a stream fed straight from the
// response after the status has shown that the object exists.
//
// No retries: a failed request fails the operation (a multipart upload is
// aborted). Thread-safe; idle connections are kept for reuse.
#pragma once

#include <string_view>

#include "internal/storage/storage.h"

namespace selvarinth::storage {

struct S3Options {
  enum class Addressing {
    kAuto,         // virtual-host for AWS endpoints and DNS-safe buckets, else path
    kPath,         // http://endpoint/bucket/key
    kVirtualHost,  // http://bucket.endpoint/key
  };
  Addressing addressing = Addressing::kAuto;
};

// NewS3 with a chosen addressing style.
Result<BackendPtr> NewS3WithOptions(std::string_view endpoint, std::string_view bucket, std::string_view access_key,
                                    std::string_view secret_key, std::string_view region, bool use_ssl,
                                    const S3Options& options);

}  // namespace selvarinth::storage
