// Package-internal helpers that run one statement of the catalogue: one,
// many, exec.
#pragma once

#include <initializer_list>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/db/dbtx.h"

namespace selvarinth::sqlcgen::internal {

// `scan(scanner, &record)` reads one row; the scanner is a db::Row or db::Rows.
template <typename T, typename Scan>
Result<T> One(db::DBTX& db, const Context& ctx, std::string_view sql, std::initializer_list<db::Arg> args, Scan scan) {
  db::Row row = db.QueryRow(ctx, sql, args);
  T out{};
  if (auto e = scan(row, &out)) return e;
  return out;
}

template <typename T, typename Scan>
Result<std::vector<T>> Many(db::DBTX& db, const Context& ctx, std::string_view sql,
                            std::initializer_list<db::Arg> args, Scan scan) {
  auto rows = db.Query(ctx, sql, args);
  if (!rows.ok()) return rows.error();
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(rows->RowCount()));
  while (rows->Next()) {
    T item{};
    if (auto e = scan(*rows, &item)) return e;
    out.push_back(std::move(item));
  }
  return out;
}

inline Error Exec(db::DBTX& db, const Context& ctx, std::string_view sql, std::initializer_list<db::Arg> args) {
  auto r = db.Exec(ctx, sql, args);
  return r.ok() ? Error() : r.error();
}

}  // namespace selvarinth::sqlcgen::internal
