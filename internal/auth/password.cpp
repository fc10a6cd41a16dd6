/*
 * Hashes and checks passwords with argon2id. HashPassword draws a 16-byte salt from OpenSSL,
 * derives a 32-byte key with the settings from the header and writes the $-separated text.
 * VerifyPassword splits such a text into six parts and parses the version, settings, salt and key.
 * It then derives again with the stored settings and the stored key's length, and compares the two
 * keys in constant time. Derive is where both reach the argon2 library.
 */
#include "internal/auth/password.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <charconv>
#include <limits>
#include <vector>

#include "internal/auth/encoding.h"

namespace selvarinth::auth {

const Error ErrInvalidPasswordHash = Error::New("auth: invalid password hash format");

namespace {

constexpr std::size_t kSaltLen = 16;
constexpr std::size_t kKeyLen = 32;

// Filled from m=, t= and p=; lanes fits in 8 bits because ParseParams refuses values above 255.
struct Params {
  std::uint32_t memory = 0;  // KiB
  std::uint32_t passes = 0;
  std::uint8_t lanes = 0;
};

Result<std::string> Derive(std::string_view password, std::string_view salt, const Params& p, std::size_t key_len) {
  // The argon2 library refuses fewer than 8 blocks per lane; raising the
  // memory to that floor gives the key other argon2id implementations
  // derive for such settings.
  std::uint32_t memory = std::max<std::uint32_t>(p.memory, 8u * p.lanes);
  std::string key(key_len, '\0');
  argon2_context ctx{};
  ctx.out = reinterpret_cast<std::uint8_t*>(key.data());
  ctx.outlen = static_cast<std::uint32_t>(key_len);
  ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = reinterpret_cast<std::uint8_t*>(const_cast<char*>(salt.data()));
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.t_cost = p.passes;
  ctx.m_cost = memory;
  ctx.lanes = p.lanes;
  ctx.threads = p.lanes;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  int rc = argon2id_ctx(&ctx);
  // A library failure comes back as its own error, not ErrInvalidPasswordHash, so callers can tell
  // a refused setting from a badly formed text.
  if (rc != ARGON2_OK) return Errorf("auth: derive key: {}", argon2_error_message(rc));
  return key;
}

template <typename T>
bool ParseUint(std::string_view s, T* out) {
  if (s.empty()) return false;
  // The whole string must be digits. from_chars rejects a sign for unsigned types, and a value out
  // of range, such as 4294967296 for uint32, sets an error.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

bool ConsumePrefix(std::string_view& s, std::string_view prefix) {
  if (s.substr(0, prefix.size()) != prefix) return false;
  s.remove_prefix(prefix.size());
  return true;
}

// "m=%d,t=%d,p=%d".
bool ParseParams(std::string_view s, Params* p) {
  // Splits at the first two commas; anything after a third comma stays in the lane text and fails
  // ParseUint.
  auto c1 = s.find(',');
  if (c1 == std::string_view::npos) return false;
  auto c2 = s.find(',', c1 + 1);
  if (c2 == std::string_view::npos) return false;
  std::string_view m = s.substr(0, c1), t = s.substr(c1 + 1, c2 - c1 - 1), l = s.substr(c2 + 1);
  // Lanes are parsed into a wider type and then range-checked, so p=256 is refused rather than
  // wrapping to 0.
  unsigned lanes = 0;
  if (!ConsumePrefix(m, "m=") || !ConsumePrefix(t, "t=") || !ConsumePrefix(l, "p=")) return false;
  if (!ParseUint(m, &p->memory) || !ParseUint(t, &p->passes) || !ParseUint(l, &lanes)) return false;
  if (lanes > std::numeric_limits<std::uint8_t>::max()) return false;
  p->lanes = static_cast<std::uint8_t>(lanes);
  return true;
}

}  // namespace

Result<std::string> HashPassword(std::string_view password) {
  unsigned char salt[kSaltLen];
  if (RAND_bytes(salt, sizeof salt) != 1) {
    return Wrap("auth: read salt", Errorf("openssl: {}", ERR_error_string(ERR_get_error(), nullptr)));
  }
  std::string_view salt_text(reinterpret_cast<const char*>(salt), sizeof salt);
  Params p{kArgonMemoryKiB, kArgonPasses, static_cast<std::uint8_t>(kArgonLanes)};
  auto key = Derive(password, salt_text, p, kKeyLen);
  if (!key.ok()) return key.error();
  // Standard base64 without padding: the 16 salt bytes give 22 characters and the 32 key bytes
  // give 43, as the tests check.
  return fmt::format("$argon2id$v={}$m={},t={},p={}${}${}", kArgonVersion, kArgonMemoryKiB, kArgonPasses, kArgonLanes,
                     Base64Encode(salt_text, Alphabet::kStd), Base64Encode(*key, Alphabet::kStd));
}

Result<bool> VerifyPassword(std::string_view password, std::string_view hash) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Splits on every '$' and keeps the empty pieces. A leading '$' yields an empty first part, and
  // a trailing '$' yields an empty seventh part, which is refused below.
  while (true) {
    auto d = hash.find('$', start);
    parts.push_back(hash.substr(start, d == std::string_view::npos ? std::string_view::npos : d - start));
    if (d == std::string_view::npos) break;
    start = d + 1;
  }
  if (parts.size() != 6 || !parts[0].empty() || parts[1] != "argon2id") return ErrInvalidPasswordHash;

  // The version is read but not compared: every stored hash is derived
  // with version 19.
  std::string_view version = parts[2];
  std::uint32_t v = 0;
  if (!ConsumePrefix(version, "v=") || !ParseUint(version, &v)) return ErrInvalidPasswordHash;
  Params p;
  // Zero passes or zero lanes are refused here. Memory is not checked, because Derive raises it to
  // the floor.
  if (!ParseParams(parts[3], &p) || p.passes == 0 || p.lanes == 0) return ErrInvalidPasswordHash;
  auto salt = Base64Decode(parts[4], Alphabet::kStd, /*strict=*/false);
  auto key = Base64Decode(parts[5], Alphabet::kStd, /*strict=*/false);
  if (!salt || !key || key->empty()) return ErrInvalidPasswordHash;

  // The stored key's length sets the output length, so keys of any non-empty length can be
  // compared.
  auto derived = Derive(password, *salt, p, key->size());
  if (!derived.ok()) return derived.error();
  return CRYPTO_memcmp(derived->data(), key->data(), key->size()) == 0;
}

}  // namespace selvarinth::auth
