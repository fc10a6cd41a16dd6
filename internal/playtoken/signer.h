// Playback tokens: short signed texts that let a viewer fetch one asset's
// playlists, segments and key from the edge until an expiry time. The API
// signs them, the edge verifies them on every request; both share only the
// playback secret.
//
// Layout: base64url(payload) "." base64url(HMAC-SHA256(secret, payload)),
// both without padding, where the payload is
//   asset id "|" tenant id "|" client address (may be empty) "|" expiry
// and the expiry is Unix seconds in decimal. Only letters, digits, "-",
// "_" and one "." appear, so a token stands in a URL query unescaped.
//
// Thread-safety: a Signer is immutable after construction and shared by
// any number of threads; every call builds its own HMAC state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace selvarinth::playtoken {

// "playtoken: invalid token": every refusal is, or wraps, this value.
extern const Error ErrInvalidToken;
// "playtoken: invalid token: expired" (wraps ErrInvalidToken).
extern const Error ErrExpired;
// "playtoken: invalid token: ip mismatch" (wraps ErrInvalidToken).
extern const Error ErrIPMismatch;

// The fields a token carries.
struct Token {
  std::string AssetID;
  std::string TenantID;
  std::string ClientAddr;
  std::int64_t Expiry = 0;
};

class Signer {
 public:
  explicit Signer(std::string_view secret);

  // The token for these fields. Cannot fail.
  std::string Sign(std::string_view asset_id, std::string_view tenant_id, std::string_view client_addr,
                   std::int64_t expiry) const;

  // Checks the signature first, then the field count and the expiry (a
  // token is valid through its expiry second: ErrExpired only once the
  // clock is past it), then the address: a token bound to an address fails
  // with ErrIPMismatch when `client_addr` is a different non-empty text.
  // Any other defect is ErrInvalidToken itself.
  Result<Token> Verify(std::string_view token, std::string_view client_addr) const;
  // Verify at the Unix time `now`, for callers that hold the clock.
  Result<Token> VerifyAt(std::string_view token, std::string_view client_addr, std::int64_t now) const;

 private:
  struct Key;
  // base64url(HMAC-SHA256(secret, payload)) without padding: 43 characters.
  std::string mac(std::string_view payload) const;
  void mac(std::string_view payload, char out[43]) const;

  std::shared_ptr<const Key> key_;
};

Signer New(std::string_view secret);

}  // namespace selvarinth::playtoken
