// Arg: one bound statement parameter. Values are always sent as bound
// parameters, never spliced into statement text. What each C++ type binds
// as:
//
//   nullptr, std::nullopt, empty std::optional   NULL
//   bool                                         boolean
//   signed integers (and unsigned up to 32 bit)  smallint/integer/bigint
//   float, double                                double precision
//   std::string, std::string_view, const char*   untyped text (the server
//                                                 reads it as the column's
//                                                 type: text, jsonb, ...)
//   Uuid                                         uuid; the zero Uuid is NULL
//   Time                                         timestamptz (microseconds)
//   std::vector<std::string>                     text[] (binary, so commas,
//                                                 quotes, blanks and "NULL"
//                                                 need no quoting)
//   Bytes                                        bytea
//
// Text cannot hold a NUL byte in PostgreSQL; such an argument makes the
// statement fail before it is sent instead of being cut short.
// Thread-safe: an Arg is a plain value that owns its bytes.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/db/uuid.h"

namespace selvarinth::db {

// A point in time as TIMESTAMPTZ holds it (the database keeps microseconds).
using Time = std::chrono::system_clock::time_point;

// Raw bytes for BYTEA columns.
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

// PostgreSQL type numbers the codecs use.
namespace oid {
inline constexpr unsigned kBool = 16, kBytea = 17, kName = 19, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25,
                          kJson = 114, kFloat4 = 700, kFloat8 = 701, kUnknown = 705, kTextArray = 1009,
                          kVarcharArray = 1015, kNameArray = 1003, kBpchar = 1042, kVarchar = 1043, kTimestamp = 1114,
                          kTimestamptz = 1184, kUuid = 2950, kJsonb = 3802;
}  // namespace oid

class Arg {
 public:
  Arg(std::nullptr_t) {}  // NOLINT: implicit by design, as are the others
  Arg(std::nullopt_t) {}
  template <typename T>
    requires std::same_as<T, bool>
  Arg(T v) : null_(false), type_(oid::kBool), data_(v ? "t" : "f") {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char> && (std::signed_integral<T> || sizeof(T) < 8))
  Arg(T v) : null_(false), type_(IntegerType<T>()), data_(std::to_string(v)) {}
  template <std::floating_point T>
  Arg(T v) : Arg(FromDouble(static_cast<double>(v))) {}
  Arg(std::string v);
  Arg(std::string_view v) : Arg(std::string(v)) {}
  Arg(const char* v) : Arg(std::string(v)) {}
  Arg(const Uuid& v);
  Arg(Time v);
  template <typename Duration>
  Arg(std::chrono::time_point<std::chrono::system_clock, Duration> v)
      : Arg(std::chrono::time_point_cast<Time::duration>(v)) {}
  Arg(const std::vector<std::string>& v);
  Arg(const Bytes& v);
  template <typename T>
  Arg(const std::optional<T>& v) : Arg(v ? Arg(*v) : Arg(nullptr)) {}

  bool null() const { return null_; }
  unsigned type() const { return type_; }  // 0: let the server infer it
  bool binary() const { return binary_; }
  bool valid() const { return valid_; }    // false: text with a NUL byte
  const std::string& data() const { return data_; }

 private:
  static Arg FromDouble(double v);
  // The smallest integer type that holds every value of T.
  template <typename T>
  static constexpr unsigned IntegerType() {
    constexpr int bits = static_cast<int>(sizeof(T) * 8) + (std::signed_integral<T> ? 0 : 1);
    return bits <= 16 ? oid::kInt2 : bits <= 32 ? oid::kInt4 : oid::kInt8;
  }

  bool null_ = true;
  bool binary_ = false;
  bool valid_ = true;
  unsigned type_ = 0;
  std::string data_;
};

}  // namespace selvarinth::db
