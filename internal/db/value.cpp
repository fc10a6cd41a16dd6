/*
 * Builds the bytes each Arg sends. Most constructors store text for the server to parse. Time,
 * string vectors and Bytes store big-endian binary data built with PutInt32 and PutInt64, with
 * binary_ set.
 */
#include "internal/db/value.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace selvarinth::db {
namespace {

// PostgreSQL counts time from 2000-01-01 00:00:00 UTC.
constexpr std::int64_t kPgEpochUnixMicros = 946684800LL * 1000000;

// Appends v as four big-endian bytes, most significant first; PutInt64 does the same with eight.
void PutInt32(std::string& out, std::int32_t v) {
  auto u = static_cast<std::uint32_t>(v);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((u >> shift) & 0xff));
}

void PutInt64(std::string& out, std::int64_t v) {
  auto u = static_cast<std::uint64_t>(v);
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((u >> shift) & 0xff));
}

}  // namespace

// A NUL byte anywhere clears valid_. The text stays untyped so the server infers its type.
Arg::Arg(std::string v) : null_(false), valid_(v.find('\0') == std::string::npos), data_(std::move(v)) {}

Arg::Arg(const Uuid& v) {
  // The zero Uuid leaves the Arg at its NULL defaults; any other Uuid goes as 36-character text
  // typed uuid.
  if (v.IsZero()) return;  // "none" is NULL in the database
  null_ = false;
  type_ = oid::kUuid;
  data_ = v.String();
}

Arg::Arg(Time v) : null_(false), binary_(true), type_(oid::kTimestamptz) {
  std::int64_t micros;
  if (v == Time::max()) {
    micros = std::numeric_limits<std::int64_t>::max();  // 'infinity'
  } else if (v == Time::min()) {
    micros = std::numeric_limits<std::int64_t>::min();  // '-infinity'
  } else {
    // floor rounds toward the past, so a time 1 nanosecond before the Unix epoch becomes -1
    // microsecond. Subtracting the offset then makes 2000-01-01 equal to 0.
    auto unix_micros = std::chrono::floor<std::chrono::microseconds>(v.time_since_epoch()).count();
    micros = unix_micros - kPgEpochUnixMicros;
  }
  PutInt64(data_, micros);
}

Arg::Arg(const std::vector<std::string>& v) : null_(false), binary_(true), type_(oid::kTextArray) {
  // Binary array: dimensions, has-null flag, element type, then each
  // dimension's length and lower bound, then length-prefixed elements.
  PutInt32(data_, v.empty() ? 0 : 1);
  // Flags 0 says no element is NULL. An empty vector gets zero dimensions and no length or
  // lower-bound words, which Decode reads back as an empty vector.
  PutInt32(data_, 0);
  PutInt32(data_, static_cast<std::int32_t>(oid::kText));
  if (!v.empty()) {
    PutInt32(data_, static_cast<std::int32_t>(v.size()));
    PutInt32(data_, 1);
  }
  for (const auto& s : v) {
    if (s.find('\0') != std::string::npos) valid_ = false;
    PutInt32(data_, static_cast<std::int32_t>(s.size()));
    data_ += s;
  }
}

Arg::Arg(const Bytes& v) : null_(false), binary_(true), type_(oid::kBytea), data_(v.data) {}

Arg Arg::FromDouble(double v) {
  // Starts from a NULL Arg and fills it in; NaN and the infinities use the spellings the server
  // accepts for float8.
  Arg a(nullptr);
  a.null_ = false;
  a.type_ = oid::kFloat8;
  if (std::isnan(v)) {
    a.data_ = "NaN";
  } else if (std::isinf(v)) {
    a.data_ = v > 0 ? "Infinity" : "-Infinity";
  } else {
    a.data_ = fmt::format("{}", v);  // shortest text that reads back exactly
  }
  return a;
}

}  // namespace selvarinth::db
