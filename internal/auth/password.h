// Password hashes: argon2id (version 19) with 64 MiB, one pass and four
// lanes, written as
//   $argon2id$v=19$m=65536,t=1,p=4$<salt>$<key>
// with a 16-byte random salt and a 32-byte key in standard base64 without
// padding. Hashes made with other memory, pass or lane settings verify
// with their own settings.
//
// Each derivation holds 64 MiB and a few hundred milliseconds of CPU; the
// API runs them through a DerivationPool (derivation_pool.h) so a burst of
// logins cannot exhaust memory. These functions themselves are unbounded.
// Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace selvarinth::auth {

extern const Error ErrInvalidPasswordHash;  // "auth: invalid password hash format"

inline constexpr std::uint32_t kArgonVersion = 19;
inline constexpr std::uint32_t kArgonMemoryKiB = 65536;
inline constexpr std::uint32_t kArgonPasses = 1;
inline constexpr std::uint32_t kArgonLanes = 4;

// The hash text of `password` (its bytes as given). "auth: read salt: %w"
// when the random source fails.
Result<std::string> HashPassword(std::string_view password);

// Whether `password` matches `hash`; the keys are compared in constant
// time. ErrInvalidPasswordHash for a hash text that is not argon2id in the
// form above.
Result<bool> VerifyPassword(std::string_view password, std::string_view hash);

}  // namespace selvarinth::auth
