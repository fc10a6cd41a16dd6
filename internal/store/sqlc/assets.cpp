/*
 * Implements the asset queries of Queries. Each method binds its arguments, in order, as $1, $2,
 * and so on of one SQL text, and passes it to internal::One, Many or Exec. ScanAsset reads the
 * fifteen returned columns into an Asset by position. GetAsset and ListAssets are limited to one
 * tenant, while the three updates match by id alone and also set updated_at to now().
 */
#include "internal/store/sqlc/queries.h"
#include "internal/store/sqlc/run.h"

namespace selvarinth::sqlcgen {
namespace {

// RETURNING lists the same fifteen columns in the same order as the two SELECTs, because ScanAsset
// reads by position. Adding a column means changing all three texts and ScanAsset together.
constexpr std::string_view kCreateAsset =
    "-- name: CreateAsset :one\n"
    "INSERT INTO assets (tenant_id, name, status, source_key)\n"
    "VALUES ($1, $2, $3, $4)\n"
    "RETURNING id, tenant_id, name, status, source_key, error, duration_secs, size_bytes, width, height, "
    "video_codec, audio_codec, metadata, created_at, updated_at\n";

// Both id and tenant must match, so an asset of another tenant yields no row, exactly like a
// missing one.
constexpr std::string_view kGetAsset =
    "-- name: GetAsset :one\n"
    "SELECT id, tenant_id, name, status, source_key, error, duration_secs, size_bytes, width, height, "
    "video_codec, audio_codec, metadata, created_at, "
    "updated_at FROM assets WHERE id = $1 AND tenant_id = $2\n";

// Newest first, one page at a time: a limit of 20 with an offset of 40 returns the 41st to 60th
// newest assets of the tenant.
constexpr std::string_view kListAssets =
    "-- name: ListAssets :many\n"
    "SELECT id, tenant_id, name, status, source_key, error, duration_secs, size_bytes, width, height, "
    "video_codec, audio_codec, metadata, created_at, "
    "updated_at FROM assets WHERE tenant_id = $1 ORDER BY created_at DESC LIMIT $2 OFFSET $3\n";

// Marks the asset ready in the same statement that stores the probe figures. Every field is
// overwritten, so a null optional clears an earlier value.
constexpr std::string_view kSetAssetProbe =
    "-- name: SetAssetProbe :exec\n"
    "UPDATE assets SET\n"
    "    status = 'ready',\n"
    "    duration_secs = $2,\n"
    "    size_bytes = $3,\n"
    "    width = $4,\n"
    "    height = $5,\n"
    "    video_codec = $6,\n"
    "    audio_codec = $7,\n"
    "    metadata = $8,\n"
    "    updated_at = now()\n"
    "WHERE id = $1\n";

// Status and error are always written together, so each status change also replaces the stored
// error.
constexpr std::string_view kSetAssetStatus =
    "-- name: SetAssetStatus :exec\n"
    "UPDATE assets SET status = $2, error = $3, updated_at = now() WHERE id = $1\n";

constexpr std::string_view kSetAssetSourceKey =
    "-- name: SetAssetSourceKey :exec\n"
    "UPDATE assets SET source_key = $2, updated_at = now() WHERE id = $1\n";

// A template over the scanner type, so the same column order serves both One and Many.
template <typename S>
Error ScanAsset(S& s, Asset* a) {
  return s.Scan(&a->ID, &a->TenantID, &a->Name, &a->Status, &a->SourceKey, &a->Error, &a->DurationSecs, &a->SizeBytes,
                &a->Width, &a->Height, &a->VideoCodec, &a->AudioCodec, &a->Metadata, &a->CreatedAt, &a->UpdatedAt);
}

}  // namespace

Result<Asset> Queries::CreateAsset(const Context& ctx, const Uuid& tenant_id, std::string_view name,
                                   std::string_view status, std::string_view source_key) const {
  // The list order is the $1 to $4 order of the INSERT: tenant, name, status, source key.
  return internal::One<Asset>(*db_, ctx, kCreateAsset, {tenant_id, name, status, source_key},
                              [](auto& s, Asset* a) { return ScanAsset(s, a); });
}

Result<Asset> Queries::GetAsset(const Context& ctx, const Uuid& id, const Uuid& tenant_id) const {
  return internal::One<Asset>(*db_, ctx, kGetAsset, {id, tenant_id}, [](auto& s, Asset* a) { return ScanAsset(s, a); });
}

Result<std::vector<Asset>> Queries::ListAssets(const Context& ctx, const Uuid& tenant_id, std::int32_t limit,
                                               std::int32_t offset) const {
  return internal::Many<Asset>(*db_, ctx, kListAssets, {tenant_id, limit, offset},
                               [](auto& s, Asset* a) { return ScanAsset(s, a); });
}

Error Queries::SetAssetProbe(const Context& ctx, const Uuid& id, std::optional<double> duration_secs,
                             std::optional<std::int64_t> size_bytes, std::optional<std::int32_t> width,
                             std::optional<std::int32_t> height, std::string_view video_codec,
                             std::string_view audio_codec, std::string_view metadata) const {
  // Arguments follow $1 to $8 of kSetAssetProbe, with the id first because the WHERE clause uses
  // $1.
  return internal::Exec(*db_, ctx, kSetAssetProbe,
                        {id, duration_secs, size_bytes, width, height, video_codec, audio_codec, metadata});
}

Error Queries::SetAssetStatus(const Context& ctx, const Uuid& id, std::string_view status,
                              std::string_view error) const {
  // The list order matches the placeholders: the id as $1, the status as $2 and the error as $3.
  return internal::Exec(*db_, ctx, kSetAssetStatus, {id, status, error});
}

Error Queries::SetAssetSourceKey(const Context& ctx, const Uuid& id, std::string_view source_key) const {
  return internal::Exec(*db_, ctx, kSetAssetSourceKey, {id, source_key});
}

}  // namespace selvarinth::sqlcgen
