/*
 * Implements Signer. Signing builds the bar-separated payload and appends its base64url form, a
 * dot and the 43-character HMAC-SHA256 tag. Verifying splits at the first dot, decodes the
 * payload, and recomputes and compares the tag; only then does it parse the four fields, the
 * expiry and the address. The HMAC key is set up once in Key and held through a shared_ptr, so
 * copies of a Signer share one keyed state, which each mac call duplicates before use. Any OpenSSL
 * failure aborts the process through Die.
 */
#include "internal/playtoken/signer.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "internal/playtoken/base64url.h"

namespace selvarinth::playtoken {

const Error ErrInvalidToken = Error::New("playtoken: invalid token");
// Both specific errors wrap ErrInvalidToken, so Is(ErrInvalidToken) holds for every refusal Verify
// returns.
const Error ErrExpired = Error::Wrapped("playtoken: invalid token: expired", ErrInvalidToken);
const Error ErrIPMismatch = Error::Wrapped("playtoken: invalid token: ip mismatch", ErrInvalidToken);

namespace {

// 32 bytes encode as 30 bytes in 10 full groups (40 characters) plus a 2-byte tail (3 characters),
// giving 43.
constexpr std::size_t kMACLen = 43;  // 32 bytes in base64url without padding

[[noreturn]] void Die(const char* what) {
  // Only a broken OpenSSL installation gets here; a token can't be made
  // or checked without it.
  std::fprintf(stderr, "playtoken: %s failed\n", what);
  std::abort();
}

}  // namespace

// The secret keyed into an HMAC state once; each call starts from a copy,
// which saves hashing the key twice per token.
struct Signer::Key {
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* keyed = nullptr;

  explicit Key(std::string_view secret) {
    mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    keyed = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
    if (keyed == nullptr) Die("HMAC setup");
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
    static const unsigned char kNoKey = 0;
    // With an empty secret, a pointer to a static byte is passed with length zero, so the key
    // pointer handed to EVP_MAC_init is never null.
    const auto* key = secret.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(secret.data());
    if (EVP_MAC_init(keyed, key, secret.size(), params) != 1) Die("HMAC key setup");
  }
  ~Key() {
    EVP_MAC_CTX_free(keyed);
    EVP_MAC_free(mac);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
};

Signer::Signer(std::string_view secret) : key_(std::make_shared<const Key>(secret)) {}

Signer New(std::string_view secret) { return Signer(secret); }

void Signer::mac(std::string_view payload, char out[kMACLen]) const {
  // Each call works on its own copy of the keyed context, so concurrent calls never update a
  // shared state.
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(key_->keyed);
  if (ctx == nullptr) Die("HMAC copy");
  unsigned char sum[32];
  std::size_t len = 0;
  if (EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(payload.data()), payload.size()) != 1 ||
      EVP_MAC_final(ctx, sum, &len, sizeof sum) != 1 || len != sizeof sum) {
    Die("HMAC");
  }
  EVP_MAC_CTX_free(ctx);
  // Writes exactly 43 characters and no terminator; callers provide a buffer of kMACLen.
  EncodeBase64URL(std::string_view(reinterpret_cast<const char*>(sum), sizeof sum), out);
}

std::string Signer::mac(std::string_view payload) const {
  std::string out(kMACLen, '\0');
  mac(payload, out.data());
  return out;
}

std::string Signer::Sign(std::string_view asset_id, std::string_view tenant_id, std::string_view client_addr,
                         std::int64_t expiry) const {
  std::string payload;
  // The extra 24 covers the three bars plus the at most 20 characters of an int64 in decimal, sign
  // included.
  payload.reserve(asset_id.size() + tenant_id.size() + client_addr.size() + 24);
  payload.append(asset_id).append("|").append(tenant_id).append("|").append(client_addr).append("|");
  payload.append(std::to_string(expiry));
  std::string token;
  // Encoded payload length plus the dot plus the fixed tag length, so the token is built without
  // reallocating.
  token.reserve((payload.size() * 4 + 2) / 3 + 1 + kMACLen);
  AppendBase64URL(token, payload);
  token.push_back('.');
  token.append(mac(payload));
  return token;
}

Result<Token> Signer::Verify(std::string_view token, std::string_view client_addr) const {
  return VerifyAt(token, client_addr, static_cast<std::int64_t>(std::time(nullptr)));
}

Result<Token> Signer::VerifyAt(std::string_view token, std::string_view client_addr, std::int64_t now) const {
  // The payload part cannot hold a dot, since '.' is outside the alphabet. Any later dot stays in
  // the tag part, which then fails the length or content comparison.
  std::size_t dot = token.find('.');
  if (dot == std::string_view::npos) return ErrInvalidToken;
  std::optional<std::string> payload = DecodeBase64URL(token.substr(0, dot));
  if (!payload) return ErrInvalidToken;

  // Nothing of the payload is looked at before the signature holds.
  std::string_view given = token.substr(dot + 1);
  char want[kMACLen];
  mac(*payload, want);
  // CRYPTO_memcmp takes the same time wherever the first differing byte is. The length is tested
  // first because want is always 43 characters.
  if (given.size() != kMACLen || CRYPTO_memcmp(given.data(), want, kMACLen) != 0) return ErrInvalidToken;

  std::string_view fields[4];
  std::string_view rest = *payload;
  // Takes exactly three bar-terminated fields; the rest must hold no further bar, so a payload
  // with three or five fields is refused.
  for (int i = 0; i < 3; ++i) {
    std::size_t bar = rest.find('|');
    if (bar == std::string_view::npos) return ErrInvalidToken;
    fields[i] = rest.substr(0, bar);
    rest.remove_prefix(bar + 1);
  }
  if (rest.find('|') != std::string_view::npos) return ErrInvalidToken;
  fields[3] = rest;

  // Decimal with an optional sign; overflow is a defect like any other.
  std::string_view exp = fields[3];
  // from_chars for integers accepts a leading '-' but not '+', so one '+' is stripped here.
  // "+1760000000" reads as 1760000000, while "+-5", "++5" and " 5" are refused.
  bool plus = !exp.empty() && exp[0] == '+';
  if (plus) exp.remove_prefix(1);
  if (exp.empty() || (plus && exp[0] == '-')) return ErrInvalidToken;
  std::int64_t expiry = 0;
  auto [ptr, ec] = std::from_chars(exp.data(), exp.data() + exp.size(), expiry);
  // Trailing characters or a value outside int64 (for example twenty 9s) leave ec set or ptr
  // short, and both are refusals.
  if (ec != std::errc() || ptr != exp.data() + exp.size()) return ErrInvalidToken;

  // Strict less-than: with expiry 1760000000 the token holds at now 1760000000 and fails at
  // 1760000001.
  if (expiry < now) return ErrExpired;
  // A mismatch needs both sides non-empty: an unbound token passes any address, and a bound token
  // passes when the caller knows no address.
  if (!fields[2].empty() && !client_addr.empty() && fields[2] != client_addr) return ErrIPMismatch;
  return Token{std::string(fields[0]), std::string(fields[1]), std::string(fields[2]), expiry};
}

}  // namespace selvarinth::playtoken
