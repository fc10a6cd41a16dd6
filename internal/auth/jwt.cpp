/*
 * Issues and checks compact JWTs signed with HMAC-SHA2. A JWTIssuer shares one immutable Keys
 * object, which holds a pre-keyed HMAC context for each of SHA-256, SHA-384 and SHA-512. Issue
 * builds the payload with json::Writer and signs "header.payload" with the SHA-256 context. Verify
 * splits the token, decodes both JSON parts, picks the context named by "alg" and compares
 * signatures in constant time; only after that does it check time and parse the ids. The injected
 * clock drives iat and exp on issue and the expiry checks on verify.
 */
#include "internal/auth/jwt.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "internal/auth/encoding.h"
#include "internal/json/writer.h"

namespace selvarinth::auth {

const Error ErrUnexpectedSigningMethod = Error::New("auth: unexpected signing method");
const Error ErrTokenMalformed = Error::New("token is malformed");
const Error ErrTokenSignatureInvalid = Error::New("token signature is invalid");
const Error ErrTokenExpired = Error::New("token has invalid claims: token is expired");
const Error ErrTokenNotValidYet = Error::New("token has invalid claims: token is not valid yet");

namespace {

enum class Digest { kSHA256, kSHA384, kSHA512 };

[[noreturn]] void Die(const char* what) {
  // Only a broken OpenSSL installation gets here: no token can be made or
  // checked without HMAC.
  std::fprintf(stderr, "auth: %s failed\n", what);
  std::abort();
}

// The HMAC key set up once per digest; each MAC starts from a copy, which
// saves hashing the key twice per token.
struct KeyedMAC {
  // mac is the fetched HMAC algorithm, and keyed is a context already initialised with the secret
  // and the digest. The destructor frees both, and copying is deleted so neither is freed twice.
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* keyed = nullptr;

  KeyedMAC(std::string_view secret, const char* digest_name) {
    mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    keyed = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
    if (keyed == nullptr) Die("HMAC setup");
    // OSSL_PARAM_construct_utf8_string takes a non-const char*, so the digest name is copied into
    // a local that lives until EVP_MAC_init has run.
    std::string digest(digest_name);
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest.data(), 0),
                           OSSL_PARAM_END};
    static const unsigned char kNoKey = 0;
    // An empty secret passes a pointer to a static byte with length 0, not the empty view's
    // data(), which may be null.
    const auto* key = secret.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(secret.data());
    if (EVP_MAC_init(keyed, key, secret.size(), params) != 1) Die("HMAC key setup");
  }
  ~KeyedMAC() {
    EVP_MAC_CTX_free(keyed);
    EVP_MAC_free(mac);
  }
  KeyedMAC(const KeyedMAC&) = delete;
  KeyedMAC& operator=(const KeyedMAC&) = delete;

  // The MAC of `data`, or nothing when OpenSSL fails.
  std::optional<std::string> Sum(std::string_view data) const {
    // Works on a duplicate of `keyed`, so every call starts from the same keyed state and `keyed`
    // itself is never changed. The duplicate is freed on both the success and the failure path.
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(keyed);
    if (ctx == nullptr) return std::nullopt;
    // EVP_MAX_MD_SIZE fits the largest digest; n receives the real length, e.g. 32 bytes for
    // SHA-256 and 64 for SHA-512.
    unsigned char out[EVP_MAX_MD_SIZE];
    std::size_t n = 0;
    bool ok = EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
              EVP_MAC_final(ctx, out, &n, sizeof out) == 1;
    EVP_MAC_CTX_free(ctx);
    if (!ok) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(out), n);
  }
};

// Exact, case-sensitive match: "hs256" yields nothing, and Verify then reports an unexpected
// signing method.
std::optional<Digest> DigestOf(std::string_view alg) {
  if (alg == "HS256") return Digest::kSHA256;
  if (alg == "HS384") return Digest::kSHA384;
  if (alg == "HS512") return Digest::kSHA512;
  return std::nullopt;
}

// "token is malformed: <detail>", recognisable as ErrTokenMalformed.
Error Malformed(std::string_view detail) {
  // Wrapped under the sentinel, so Error::Is(ErrTokenMalformed) holds, e.g. for "token is
  // malformed: could not decode header".
  return Error::Wrapped(fmt::format("{}: {}", ErrTokenMalformed.message(), detail), ErrTokenMalformed);
}

// A JSON object from one base64url part of the token.
std::optional<boost::json::object> DecodePart(std::string_view part) {
  // Decoded non-strictly, while Verify decodes the signature strictly. A decode failure, a parse
  // failure or a non-object value such as "[1]" all give nothing, which Verify reports as
  // malformed.
  auto raw = Base64Decode(part, Alphabet::kURL, /*strict=*/false);
  if (!raw) return std::nullopt;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(*raw, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

// A string member; absent and null read as empty. False for other types.
bool StringMember(const boost::json::object& o, std::string_view name, std::string* out) {
  const boost::json::value* v = o.if_contains(name);
  // An absent or null member leaves *out as the caller set it, empty here. A present non-string,
  // e.g. "role":7, makes the whole payload malformed.
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  *out = std::string(v->as_string());
  return true;
}

// A NumericDate member in seconds; absent and null read as nothing.
bool TimeMember(const boost::json::object& o, std::string_view name, std::optional<double>* out) {
  const boost::json::value* v = o.if_contains(name);
  if (v == nullptr || v->is_null()) return true;
  // Integers of either sign are widened to double and finite doubles are kept, so an exp of
  // 1700000100.5 keeps its half second; strings and other types are refused.
  if (v->is_int64()) *out = static_cast<double>(v->as_int64());
  else if (v->is_uint64()) *out = static_cast<double>(v->as_uint64());
  else if (v->is_double() && std::isfinite(v->as_double())) *out = v->as_double();
  else return false;
  return true;
}

}  // namespace

struct JWTIssuer::Keys {
  KeyedMAC hs256, hs384, hs512;
  explicit Keys(std::string_view secret) : hs256(secret, "SHA256"), hs384(secret, "SHA384"), hs512(secret, "SHA512") {}
  const KeyedMAC& For(Digest d) const {
    switch (d) {
      case Digest::kSHA384:
        return hs384;
      case Digest::kSHA512:
        return hs512;
      case Digest::kSHA256:
        break;
    }
    return hs256;
  }
};

JWTIssuer::JWTIssuer(std::string_view secret, Duration ttl, WallClock now)
    : keys_(std::make_shared<const Keys>(secret)), ttl_(ttl), now_(std::move(now)) {}

JWTIssuer NewJWTIssuer(std::string_view secret, Duration ttl) { return JWTIssuer(secret, ttl); }

Result<std::string> JWTIssuer::Issue(const db::Uuid& user, const db::Uuid& tenant, std::string_view role) const {
  using std::chrono::floor;
  using std::chrono::seconds;
  // One clock reading feeds both times, which are floored separately. Example: now 1700000000.75 s
  // with a 15 min TTL gives iat 1700000000 and exp floor(1700000900.75) = 1700000900.
  auto now = now_();
  auto iat = floor<seconds>(now.time_since_epoch()).count();
  auto exp = floor<seconds>((now + ttl_).time_since_epoch()).count();

  json::Writer payload;
  // The member order fixes the payload bytes, and with them the signature; the tests compare
  // against a hand-signed reference.
  payload.BeginObject()
      .Member("tid", tenant.String())
      .Member("role", role)
      .Member("sub", user.String())
      .Key("exp").Int(exp)
      .Key("iat").Int(iat)
      .EndObject();

  static const std::string kHeader = Base64Encode(R"({"alg":"HS256","typ":"JWT"})", Alphabet::kURL);
  std::string token = kHeader;
  token.push_back('.');
  token += Base64Encode(payload.str(), Alphabet::kURL);
  auto sig = keys_->hs256.Sum(token);
  if (!sig) return Wrap("auth: sign token", Error::New("hmac failed"));
  token.push_back('.');
  token += Base64Encode(*sig, Alphabet::kURL);
  return token;
}

Result<Claims> JWTIssuer::Verify(std::string_view token) const {
  auto fail = [](const Error& cause) { return Wrap("auth: verify token", cause); };

  // Exactly two dots are required. dot2 is searched for only after a first dot, and a third dot
  // after dot2 also fails. An empty token leaves dot1 at npos and is reported as malformed.
  auto dot1 = token.find('.');
  auto dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return fail(Malformed("token contains an invalid number of segments"));
  }
  auto header = DecodePart(token.substr(0, dot1));
  if (!header) return fail(Malformed("could not decode header"));
  auto payload = DecodePart(token.substr(dot1 + 1, dot2 - dot1 - 1));
  if (!payload) return fail(Malformed("could not decode claims"));

  Claims claims;
  std::string sub, tid;
  std::optional<double> exp, nbf;
  if (!StringMember(*payload, "sub", &sub) || !StringMember(*payload, "tid", &tid) ||
      !StringMember(*payload, "role", &claims.Role) || !TimeMember(*payload, "exp", &exp) ||
      !TimeMember(*payload, "nbf", &nbf)) {
    return fail(Malformed("could not decode claims"));
  }

  // The key exists only for HMAC-SHA2: "none", RSA and anything else never
  // get as far as a signature check.
  std::string alg;
  std::optional<Digest> digest;
  // A non-string "alg" fails StringMember, and an absent one leaves alg empty. Either case leaves
  // digest empty, as do "none", "RS256" and lower-case names.
  if (StringMember(*header, "alg", &alg)) digest = DigestOf(alg);
  if (!digest) return fail(ErrUnexpectedSigningMethod);

  // A signature that fails to decode is folded into the signature-invalid case below rather than
  // reported as malformed.
  auto sig = Base64Decode(token.substr(dot2 + 1), Alphabet::kURL, /*strict=*/true);
  auto want = keys_->For(*digest).Sum(token.substr(0, dot2));
  if (!want) return fail(Error::New("hmac failed"));
  // The length test comes first because CRYPTO_memcmp compares a fixed count. A 32-byte HS256
  // signature under an "alg" of HS384 meets 48 expected bytes and fails here.
  if (!sig || sig->size() != want->size() || CRYPTO_memcmp(sig->data(), want->data(), want->size()) != 0) {
    return fail(ErrTokenSignatureInvalid);
  }

  // Checks use fractional seconds. exp is exclusive: with exp 1700000100, now 1700000100.0 is
  // expired while 1700000099.999 passes. nbf is inclusive: now equal to nbf passes.
  double now = std::chrono::duration<double>(now_().time_since_epoch()).count();
  if (exp && now >= *exp) return fail(ErrTokenExpired);
  if (nbf && now < *nbf) return fail(ErrTokenNotValidYet);

  // An absent sub or tid arrives as an empty string, fails to parse and is quoted as "". These
  // errors lack the "auth: verify token" prefix.
  auto user = db::Uuid::Parse(sub);
  if (!user) return Wrap("auth: bad subject", Errorf("invalid UUID {}", Quote(sub)));
  auto tenant = db::Uuid::Parse(tid);
  if (!tenant) return Wrap("auth: bad tenant", Errorf("invalid UUID {}", Quote(tid)));
  claims.UserID = *user;
  claims.TenantID = *tenant;
  return claims;
}

}  // namespace selvarinth::auth
