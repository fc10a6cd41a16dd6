/*
 * Issues opaque refresh tokens and tracks them in Redis. A token is "sr_" plus 32 random bytes in
 * base64url. Redis holds only the token's SHA-256, in hex under a fixed prefix, mapped to
 * "user:tenant" with the store's TTL. Validate reads that value back; Rotate validates, issues a
 * replacement and then revokes the old token; Revoke deletes the key.
 */
#include "internal/auth/refresh.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "internal/auth/encoding.h"
#include "internal/redis/client.h"

namespace selvarinth::auth {

const Error ErrInvalidRefreshToken = Error::New("auth: invalid refresh token");

namespace {

constexpr std::string_view kKeyPrefix = "selvarinth:refresh:";
constexpr std::string_view kTokenPrefix = "sr_";

}  // namespace

Result<std::string> randToken(std::size_t n) {
  std::string raw(n, '\0');
  // For n = 0, RAND_bytes is skipped and an empty string is encoded.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(n)) != 1) {
    return Wrap("auth: random token", Errorf("openssl: {}", ERR_error_string(ERR_get_error(), nullptr)));
  }
  return Base64Encode(raw, Alphabet::kURL);
}

std::string refreshKey(std::string_view token) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(token.data(), token.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    std::abort();  // SHA-256 cannot fail on a working OpenSSL
  }
  std::string key(kKeyPrefix);
  // Hashes the token as given, so any text maps to a well-formed key of the prefix plus 64 hex
  // characters.
  key += HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
  return key;
}

RefreshStore NewRefreshStore(redis::Client& rdb, Duration ttl) { return RefreshStore(rdb, ttl); }

Result<std::string> RefreshStore::Issue(const Context& ctx, const db::Uuid& user, const db::Uuid& tenant) const {
  auto random = randToken(32);
  if (!random.ok()) return random.error();
  std::string token(kTokenPrefix);
  token += *random;
  // With a non-positive TTL the token is returned without being stored, so Validate refuses it
  // later.
  if (ttl_ <= Duration::zero()) return token;
  if (auto err = rdb_->Set(ctx, refreshKey(token), user.String() + ":" + tenant.String(), ttl_)) {
    return Wrap("auth: store refresh", err);
  }
  return token;
}

Result<RefreshOwner> RefreshStore::Validate(const Context& ctx, std::string_view token) const {
  auto value = rdb_->Get(ctx, refreshKey(token));
  // A Redis error and a missing key both read as ErrInvalidRefreshToken.
  if (!value.ok() || !value->has_value()) return ErrInvalidRefreshToken;
  std::string_view v = **value;
  // Splits at the first colon; the hyphenated UUID text written by Issue contains none.
  auto colon = v.find(':');
  if (colon == std::string_view::npos) return ErrInvalidRefreshToken;
  auto user = db::Uuid::Parse(v.substr(0, colon));
  auto tenant = db::Uuid::Parse(v.substr(colon + 1));
  if (!user || !tenant) return ErrInvalidRefreshToken;
  return RefreshOwner{*user, *tenant};
}

Result<std::string> RefreshStore::Rotate(const Context& ctx, std::string_view token) const {
  auto owner = Validate(ctx, token);
  if (!owner.ok()) return owner.error();
  // The replacement is stored before the old key is deleted, so if Issue fails the old token stays
  // valid.
  auto next = Issue(ctx, owner->user, owner->tenant);
  if (!next.ok()) return next.error();
  if (auto err = Revoke(ctx, token)) return err;
  return next;
}

Error RefreshStore::Revoke(const Context& ctx, std::string_view token) const {
  // The count of deleted keys is ignored, so revoking an unknown token succeeds.
  auto n = rdb_->Del(ctx, {refreshKey(token)});
  if (!n.ok()) return Wrap("auth: revoke refresh", n.error());
  return Error();
}

}  // namespace selvarinth::auth
