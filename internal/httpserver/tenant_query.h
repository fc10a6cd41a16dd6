// Reading handlers' common steps: one statement in a tenant transaction,
// and a list answer {"<member>": [...]}.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/httpserver/respond.h"
#include "internal/store/store.h"

namespace selvarinth::httpserver {

// Runs `fn` (sqlcgen::Queries&) -> Result<T> in a transaction for `tenant`
// and gives back its result; a transaction failure comes back as the error.
template <typename Fn>
auto tenantQuery(const store::Store& st, const Context& ctx, const db::Uuid& tenant, Fn fn)
    -> decltype(fn(std::declval<sqlcgen::Queries&>())) {
  using R = decltype(fn(std::declval<sqlcgen::Queries&>()));
  std::optional<R> out;
  Error err = st.WithTenantTx(ctx, tenant, [&](sqlcgen::Queries& q) -> Error {
    out.emplace(fn(q));
    return out->ok() ? Error() : out->error();
  });
  if (err) return err;
  return std::move(*out);
}

// 200 with {"<member>": [encode(row)...]} (an empty array when none).
template <typename Row, typename Encode>
void writeList(ResponseWriter& w, std::string_view member, const std::vector<Row>& rows, Encode encode) {
  json::Writer out;
  out.BeginObject().Key(member).BeginArray();
  for (const auto& row : rows) encode(out, row);
  out.EndArray().EndObject();
  writeJSON(w, 200, out);
}

}  // namespace selvarinth::httpserver
