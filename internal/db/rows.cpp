/*
 * Decodes a libpq result into typed C++ values. Rows holds the shared result and a row index. Scan
 * first runs CheckScan, then for each destination builds a Field with At and calls the matching
 * Decode overload, stopping at the first failure and wrapping it with ColumnError. Decoders read
 * the binary wire form as big-endian and check the type number and byte length before reading.
 * SQLState and CommandTag::RowsAffected parse text the server returns.
 */
#include "internal/db/rows.h"

#include <libpq-fe.h>

#include <bit>
#include <charconv>
#include <cstring>
#include <limits>

namespace selvarinth::db {

const Error ErrNoRows = Error::New("no rows in result set");

namespace {

// Microseconds between the Unix epoch and PostgreSQL's 2000-01-01 epoch, so a wire timestamp of 0
// becomes 946684800000000 Unix microseconds.
constexpr std::int64_t kPgEpochUnixMicros = 946684800LL * 1000000;

// Assembles sizeof(T) bytes big-endian in the unsigned type, so the shifts never touch a sign bit,
// then converts to T: bytes FF FE as std::int16_t give 0xFFFE, which reads as -2. Callers check
// that p holds sizeof(T) bytes.
template <typename T>
T ReadBig(const char* p) {
  std::make_unsigned_t<T> u = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) u = static_cast<decltype(u)>(u << 8 | static_cast<unsigned char>(p[i]));
  return static_cast<T>(u);
}

Error WrongType(const Field& f, std::string_view into) {
  if (f.null) return Errorf("cannot scan NULL into {}", into);
  return Errorf("cannot scan type {} into {}", f.type, into);
}

Error BadLength(const Field& f) { return Errorf("invalid length {} for type {}", f.data.size(), f.type); }

// Any integer column as int64.
Error DecodeInteger(const Field& f, std::string_view into, std::int64_t* out) {
  // Each width must have its exact byte count; NULL or any non-integer type, floats included, is a
  // type error rather than a conversion.
  if (f.null) return WrongType(f, into);
  switch (f.type) {
    case oid::kInt2:
      if (f.data.size() != 2) return BadLength(f);
      *out = ReadBig<std::int16_t>(f.data.data());
      return Error();
    case oid::kInt4:
      if (f.data.size() != 4) return BadLength(f);
      *out = ReadBig<std::int32_t>(f.data.data());
      return Error();
    case oid::kInt8:
      if (f.data.size() != 8) return BadLength(f);
      *out = ReadBig<std::int64_t>(f.data.data());
      return Error();
    default:
      return WrongType(f, into);
  }
}

// Goes through int64 and then range-checks, so any integer column can fill a narrower destination
// when the value fits: 300 fits int16, while 40000 fails with "40000 is out of range for int16".
template <typename T>
Error DecodeNarrow(const Field& f, std::string_view into, T* out) {
  std::int64_t v = 0;
  if (auto e = DecodeInteger(f, into, &v)) return e;
  if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
    return Errorf("{} is out of range for {}", v, into);
  }
  *out = static_cast<T>(v);
  return Error();
}

bool IsTextType(unsigned t) {
  return t == oid::kText || t == oid::kVarchar || t == oid::kBpchar || t == oid::kName || t == oid::kUnknown ||
         t == oid::kJson;
}

}  // namespace

// Checks err and then each cause for a message whose last 16 characters are "(SQLSTATE ", five
// code characters and ")". For "ERROR: duplicate key (SQLSTATE 23505)" this returns "23505". The
// outermost match wins; no match gives an empty string.
std::string SQLState(const Error& err) {
  constexpr std::string_view kMarker = "(SQLSTATE ";
  for (Error e = err; e; e = e.cause()) {
    std::string_view m = e.message();
    if (m.size() < kMarker.size() + 6 || m.back() != ')') continue;
    std::string_view tail = m.substr(m.size() - kMarker.size() - 6);
    if (tail.starts_with(kMarker)) return std::string(tail.substr(kMarker.size(), 5));
  }
  return "";
}

Error Decode(const Field& f, std::string* out) {
  if (f.null) return WrongType(f, "string");
  if (IsTextType(f.type) || f.type == oid::kBytea) {
    out->assign(f.data);
    return Error();
  }
  if (f.type == oid::kJsonb) {
    // Binary jsonb is a version byte (1) followed by the document text.
    if (f.data.empty() || f.data[0] != 1) return Error::New("unsupported jsonb format version");
    out->assign(f.data.substr(1));
    return Error();
  }
  if (f.type == oid::kUuid) {
    Uuid u;
    if (auto e = Decode(f, &u)) return e;
    *out = u.String();
    return Error();
  }
  return WrongType(f, "string");
}

Error Decode(const Field& f, std::int16_t* out) { return DecodeNarrow(f, "int16", out); }
Error Decode(const Field& f, std::int32_t* out) { return DecodeNarrow(f, "int32", out); }
Error Decode(const Field& f, std::int64_t* out) { return DecodeInteger(f, "int64", out); }

Error Decode(const Field& f, double* out) {
  if (f.null) return WrongType(f, "double");
  if (f.type == oid::kFloat8) {
    if (f.data.size() != 8) return BadLength(f);
    *out = std::bit_cast<double>(ReadBig<std::uint64_t>(f.data.data()));
    return Error();
  }
  if (f.type == oid::kFloat4) {
    if (f.data.size() != 4) return BadLength(f);
    *out = std::bit_cast<float>(ReadBig<std::uint32_t>(f.data.data()));
    return Error();
  }
  return WrongType(f, "double");
}

Error Decode(const Field& f, bool* out) {
  if (f.null || f.type != oid::kBool) return WrongType(f, "bool");
  if (f.data.size() != 1) return BadLength(f);
  *out = f.data[0] != 0;
  return Error();
}

Error Decode(const Field& f, Uuid* out) {
  if (f.null || f.type != oid::kUuid) return WrongType(f, "Uuid");
  if (f.data.size() != 16) return BadLength(f);
  std::array<std::uint8_t, 16> b{};
  std::memcpy(b.data(), f.data.data(), 16);
  *out = Uuid(b);
  return Error();
}

Error Decode(const Field& f, Time* out) {
  if (f.null || (f.type != oid::kTimestamptz && f.type != oid::kTimestamp)) return WrongType(f, "Time");
  if (f.data.size() != 8) return BadLength(f);
  auto micros = ReadBig<std::int64_t>(f.data.data());
  // The extreme wire values mean 'infinity' and '-infinity' and map to the clock's ends, matching
  // how Arg(Time) writes them.
  if (micros == std::numeric_limits<std::int64_t>::max()) {
    *out = Time::max();
    return Error();
  }
  if (micros == std::numeric_limits<std::int64_t>::min()) {
    *out = Time::min();
    return Error();
  }
  // The clock's range (years 1677 to 2262) is narrower than the column's.
  using Micros = std::chrono::microseconds;
  // Finite values must land at least one microsecond inside the clock's ends, so they never come
  // back as Time::min() or Time::max(), which stand for the infinities.
  constexpr auto kMin = std::chrono::duration_cast<Micros>(Time::min().time_since_epoch()).count() + 1;
  constexpr auto kMax = std::chrono::duration_cast<Micros>(Time::max().time_since_epoch()).count() - 1;
  std::int64_t unix_micros = 0;
  // The epoch shift is overflow-checked before the range test, since wire values near the int64
  // limits would otherwise wrap.
  if (__builtin_add_overflow(micros, kPgEpochUnixMicros, &unix_micros) || unix_micros < kMin || unix_micros > kMax) {
    return Error::New("timestamp out of range");
  }
  *out = Time(std::chrono::duration_cast<Time::duration>(Micros(unix_micros)));
  return Error();
}

Error Decode(const Field& f, std::vector<std::string>* out) {
  if (f.null) return WrongType(f, "[]string");
  if (f.type != oid::kTextArray && f.type != oid::kVarcharArray && f.type != oid::kNameArray) {
    return WrongType(f, "[]string");
  }
  // Binary array layout: dimension count, flags and element type, then for each dimension a length
  // and a lower bound, then each element as a 4-byte length and its bytes. take32 consumes four
  // bytes from the front of d and fails when fewer remain. For {a,bc} the words are 1, 0, 25, 2,
  // 1, then 1 "a" and 2 "bc".
  std::string_view d = f.data;
  auto take32 = [&](std::int32_t* v) {
    if (d.size() < 4) return false;
    *v = ReadBig<std::int32_t>(d.data());
    d.remove_prefix(4);
    return true;
  };
  std::int32_t ndim = 0, flags = 0, elem = 0;
  if (!take32(&ndim) || !take32(&flags) || !take32(&elem)) return Error::New("malformed array");
  // out is cleared only once the header has been read. Zero dimensions means an empty array, which
  // carries no per-dimension words.
  out->clear();
  if (ndim == 0) return Error();
  if (ndim != 1) return Errorf("cannot scan a {}-dimensional array into []string", ndim);
  std::int32_t count = 0, lower = 0;
  if (!take32(&count) || !take32(&lower) || count < 0) return Error::New("malformed array");
  out->reserve(static_cast<std::size_t>(count));
  for (std::int32_t i = 0; i < count; ++i) {
    std::int32_t len = 0;
    if (!take32(&len)) return Error::New("malformed array");
    // A length of -1 marks a NULL element.
    if (len < 0) return Error::New("cannot scan a NULL array element into string");
    if (d.size() < static_cast<std::size_t>(len)) return Error::New("malformed array");
    out->emplace_back(d.substr(0, static_cast<std::size_t>(len)));
    d.remove_prefix(static_cast<std::size_t>(len));
  }
  return Error();
}

Error Decode(const Field& f, Bytes* out) {
  if (f.null || f.type != oid::kBytea) return WrongType(f, "Bytes");
  out->data.assign(f.data);
  return Error();
}

// Reads the word after the last space: "INSERT 0 1" gives 1 and "UPDATE 3" gives 3. A tag with no
// space ("BEGIN"), or whose last word is not wholly a number, gives 0, because from_chars must
// stop exactly at the end.
std::int64_t CommandTag::RowsAffected() const {
  std::size_t space = text.rfind(' ');
  if (space == std::string::npos) return 0;
  std::int64_t n = 0;
  const char* first = text.data() + space + 1;
  const char* last = text.data() + text.size();
  auto [end, ec] = std::from_chars(first, last, n);
  return ec == std::errc() && end == last ? n : 0;
}

// A null result counts as empty. row_ starts at -1 so that the first Next() moves to row 0.
Rows::Rows(std::shared_ptr<pg_result> result) : result_(std::move(result)) {
  row_count_ = result_ ? PQntuples(result_.get()) : 0;
}

int Rows::FieldCount() const { return result_ ? PQnfields(result_.get()) : 0; }

std::string Rows::FieldName(int col) const {
  const char* name = result_ ? PQfname(result_.get(), col) : nullptr;
  return name != nullptr ? name : "";
}

CommandTag Rows::Tag() const { return CommandTag{result_ ? PQcmdStatus(result_.get()) : ""}; }

void Rows::Close() {
  result_.reset();
  row_count_ = 0;
  row_ = -1;
}

// data points into the PGresult and is valid only while result_ holds it; a NULL value leaves it
// empty. Scan reaches this only after CheckScan has accepted row_ and the column count.
Field Rows::At(int col) const {
  PGresult* r = result_.get();
  Field f;
  f.type = PQftype(r, col);
  f.null = PQgetisnull(r, row_, col) != 0;
  if (!f.null) f.data = std::string_view(PQgetvalue(r, row_, col), static_cast<std::size_t>(PQgetlength(r, row_, col)));
  return f;
}

Error Rows::CheckScan(int count) const {
  // row_ is -1 before the first Next() and at least the row count after the last one.
  if (row_ < 0 || row_ >= row_count_) return Error::New("db: scan without a current row");
  if (count != FieldCount()) {
    return Errorf("db: scan: {} destinations for {} columns", count, FieldCount());
  }
  return Error();
}

Error Rows::ColumnError(int col, const Error& cause) const {
  return Wrap(fmt::format("db: scan column {} ({})", col, FieldName(col)), cause);
}

}  // namespace selvarinth::db
