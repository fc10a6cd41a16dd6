// Reading results. A statement's whole result arrives before Query returns
// (so a lost connection is reported by Query itself, and the connection is
// back in the pool while the caller reads); Rows walks it row by row and
// Scan decodes columns into typed destinations:
//
//   std::string                 text, varchar, name, json, jsonb (the JSON
//                               document's bytes), bytea, uuid (36 chars)
//   std::int16_t/32_t/64_t      smallint, integer, bigint (range-checked)
//   double                      double precision, real
//   bool                        boolean
//   Uuid                        uuid
//   Time                        timestamptz, timestamp (as UTC)
//   std::vector<std::string>    one-dimensional text/varchar/name arrays
//   Bytes                       bytea
//   std::optional<T>            any of the above; NULL gives nullopt
//
// NULL into a non-optional destination is an error, never a silent default.
// Thread-safe: Rows and Row are single-owner cursors over an immutable
// result; distinct cursors may be used on distinct threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/db/uuid.h"
#include "internal/db/value.h"

struct pg_result;

namespace selvarinth::db {

// QueryRow found no row ("no rows in result set").
extern const Error ErrNoRows;

// The five-character SQLSTATE of a database error anywhere in err's chain
// ("23505" for a unique violation), or empty. Database errors read
// "ERROR: <message> (SQLSTATE <code>)".
std::string SQLState(const Error& err);

namespace sqlstate {
inline constexpr std::string_view kUniqueViolation = "23505", kForeignKeyViolation = "23503",
                                  kCheckViolation = "23514", kNotNullViolation = "23502",
                                  kInsufficientPrivilege = "42501", kInvalidTextRepresentation = "22P02",
                                  kQueryCanceled = "57014";
}  // namespace sqlstate

// One column value of the current row, as the decoders see it.
struct Field {
  unsigned type = 0;
  bool null = true;
  std::string_view data;  // binary wire form
};

Error Decode(const Field& f, std::string* out);
Error Decode(const Field& f, std::int16_t* out);
Error Decode(const Field& f, std::int32_t* out);
Error Decode(const Field& f, std::int64_t* out);
Error Decode(const Field& f, double* out);
Error Decode(const Field& f, bool* out);
Error Decode(const Field& f, Uuid* out);
Error Decode(const Field& f, Time* out);
Error Decode(const Field& f, std::vector<std::string>* out);
Error Decode(const Field& f, Bytes* out);
template <typename T>
Error Decode(const Field& f, std::optional<T>* out) {
  if (f.null) {
    out->reset();
    return Error();
  }
  T v{};
  if (auto e = Decode(f, &v)) return e;
  *out = std::move(v);
  return Error();
}

// The completion tag of a statement ("INSERT 0 1", "UPDATE 3", "BEGIN").
struct CommandTag {
  std::string text;
  // The trailing count of INSERT/UPDATE/DELETE/SELECT/...; 0 otherwise.
  std::int64_t RowsAffected() const;
};

class Rows {
 public:
  Rows() = default;
  explicit Rows(std::shared_ptr<pg_result> result);

  // Moves to the next row; false after the last one.
  bool Next() { return ++row_ < row_count_; }
  // Decodes the current row's columns, in order, into `dest...`; there must
  // be exactly one destination per column.
  template <typename... T>
  Error Scan(T*... dest) const;

  int RowCount() const { return row_count_; }
  int FieldCount() const;
  std::string FieldName(int col) const;
  CommandTag Tag() const;
  // Releases the result; Next() is false afterwards.
  void Close();

 private:
  Field At(int col) const;
  Error CheckScan(int count) const;
  Error ColumnError(int col, const Error& cause) const;

  std::shared_ptr<pg_result> result_;
  int row_count_ = 0;
  int row_ = -1;
};

// What QueryRow returns: the first row of a result, or the statement's
// error, delivered by Scan.
class Row {
 public:
  Row(Error err) : err_(std::move(err)) {}  // NOLINT: implicit by design
  Row(Rows rows) : rows_(std::move(rows)) {}  // NOLINT: implicit by design

  // The statement's error, ErrNoRows when it yielded no row, a decode
  // error, or success with `dest...` filled from the first row.
  template <typename... T>
  Error Scan(T*... dest) {
    if (err_) return err_;
    if (!rows_.Next()) return ErrNoRows;
    return rows_.Scan(dest...);
  }

 private:
  Error err_;
  Rows rows_;
};

template <typename... T>
Error Rows::Scan(T*... dest) const {
  if (auto e = CheckScan(static_cast<int>(sizeof...(T)))) return e;
  Error err;
  int col = 0;
  auto one = [&](auto* d) {
    if (err) return;
    if (auto e = Decode(At(col), d)) err = ColumnError(col, e);
    ++col;
  };
  (one(dest), ...);
  return err;
}

}  // namespace selvarinth::db
