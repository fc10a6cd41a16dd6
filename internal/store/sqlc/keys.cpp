/*
 * Stores and fetches an asset's key and IV as hex text, one asset_keys row per asset_id.
 */
#include "internal/store/sqlc/queries.h"
#include "internal/store/sqlc/run.h"

namespace selvarinth::sqlcgen {
namespace {

constexpr std::string_view kUpsertAssetKey =
    "-- name: UpsertAssetKey :exec\n"
    "INSERT INTO asset_keys (asset_id, tenant_id, key_hex, iv_hex)\n"
    "VALUES ($1, $2, $3, $4)\n"
    "ON CONFLICT (asset_id) DO UPDATE SET key_hex = EXCLUDED.key_hex, iv_hex = EXCLUDED.iv_hex\n";

constexpr std::string_view kGetAssetKey =
    "-- name: GetAssetKey :one\n"
    "SELECT key_hex, iv_hex FROM asset_keys WHERE asset_id = $1 AND tenant_id = $2\n";

}  // namespace

Error Queries::UpsertAssetKey(const Context& ctx, const Uuid& asset_id, const Uuid& tenant_id,
                              std::string_view key_hex, std::string_view iv_hex) const {
  return internal::Exec(*db_, ctx, kUpsertAssetKey, {asset_id, tenant_id, key_hex, iv_hex});
}

Result<GetAssetKeyRow> Queries::GetAssetKey(const Context& ctx, const Uuid& asset_id, const Uuid& tenant_id) const {
  // Scans the two selected columns in SELECT order: key first, then IV.
  return internal::One<GetAssetKeyRow>(*db_, ctx, kGetAssetKey, {asset_id, tenant_id},
                                       [](auto& s, GetAssetKeyRow* k) { return s.Scan(&k->KeyHex, &k->IvHex); });
}

}  // namespace selvarinth::sqlcgen
