// Uuid: the 16-byte identifier of every row. Its text form, wherever it
// leaves the process, is the canonical lower-case 36-character form
// (8-4-4-4-12 hexadecimal digits). The all-zero Uuid stands for "none" and
// is bound as NULL by the query layer (see value.h).
// Thread-safe: a Uuid is a plain value.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace selvarinth::db {

class Uuid {
 public:
  constexpr Uuid() = default;  // the zero Uuid
  explicit constexpr Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  // Accepts the 36-character form (hex digits in either case), the same in
  // braces or after "urn:uuid:", and 32 bare hex digits. Anything else is
  // nothing.
  static std::optional<Uuid> Parse(std::string_view text);
  // A random (version 4) Uuid from the kernel's secure random source.
  static Result<Uuid> NewRandom();

  // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case.
  std::string String() const;
  bool IsZero() const { return *this == Uuid(); }
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

  friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

// A Uuid that may be NULL in the database (nullable UUID columns and
// parameters). NullableUuid maps the zero Uuid to NULL.
using NullUuid = std::optional<Uuid>;
inline NullUuid NullableUuid(const Uuid& id) { return id.IsZero() ? NullUuid() : NullUuid(id); }

}  // namespace selvarinth::db

template <>
struct std::hash<selvarinth::db::Uuid> {
  std::size_t operator()(const selvarinth::db::Uuid& u) const noexcept {
    std::size_t h = 0;
    for (auto b : u.bytes()) h = h * 131 + b;
    return h;
  }
};
