// AWS Signature Version 4 for S3 requests, on OpenSSL's SHA-256 and HMAC:
// the Authorization header of ordinary requests and the query parameters
// of presigned URLs. Pure functions of their inputs (the time is passed in),
// so they are checked against fixed vectors. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace selvarinth::storage::sigv4 {

struct Credentials {
  std::string access_key;
  std::string secret_key;
  std::string region;
  std::string service = "s3";
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  // The path exactly as sent on the request line, already URI-encoded
  // (S3 signs it as is, without a second round of encoding).
  std::string path;
  // Decoded query names and values; a name without value has "".
  Pairs query;
  // The headers to sign, names in any case; must include "host" and, for
  // header signatures, "x-amz-date" and "x-amz-content-sha256".
  Pairs headers;
  // Hex SHA-256 of the body, or "UNSIGNED-PAYLOAD".
  std::string payload_hash;
};

inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
// Hex SHA-256 of no bytes.
inline constexpr std::string_view kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Percent-encodes everything but A-Z a-z 0-9 - . _ ~ (and "/" when
// keep_slash) with upper-case hex, as the signature requires.
std::string UriEncode(std::string_view text, bool keep_slash);

std::string Sha256Hex(std::string_view data);

// "20130524T000000Z"
std::string AmzDate(std::chrono::system_clock::time_point t);

// The canonical query string: names and values encoded, sorted by name
// then value, joined as name=value with "&". Also the query of URLs.
std::string CanonicalQuery(const Pairs& query);

std::string CanonicalRequest(const Request& req);
// Lower-case header names, sorted, joined with ";".
std::string SignedHeaders(const Request& req);
// "<yyyymmdd>/<region>/<service>/aws4_request"
std::string Scope(const Credentials& creds, std::string_view amz_date);
std::string StringToSign(const Credentials& creds, const Request& req, std::string_view amz_date);
std::string Signature(const Credentials& creds, const Request& req, std::string_view amz_date);

// "AWS4-HMAC-SHA256 Credential=<key>/<scope>,SignedHeaders=...,Signature=..."
std::string Authorization(const Credentials& creds, const Request& req, std::string_view amz_date);

// Adds the X-Amz-* parameters of a presigned request (signing only the
// headers of req, normally just "host", with an unsigned payload) and
// returns the full canonical query string including X-Amz-Signature.
std::string PresignedQuery(const Credentials& creds, Request req, std::string_view amz_date,
                           std::int64_t expires_seconds);

}  // namespace selvarinth::storage::sigv4
