/*
 * Creates, reads and updates jobs rows. CreateJob, GetJob and ListJobs return full rows decoded by
 * ScanJob. The three updates address a row by id alone and report no affected count, so an id that
 * matches nothing still succeeds. No update checks the previous status, so the order of
 * transitions is left to the caller.
 */
#include "internal/store/sqlc/queries.h"
#include "internal/store/sqlc/run.h"

namespace selvarinth::sqlcgen {
namespace {

constexpr std::string_view kCreateJob =
    "-- name: CreateJob :one\n"
    "INSERT INTO jobs (tenant_id, asset_id, type, status, preset)\n"
    "VALUES ($1, $2, $3, $4, $5)\n"
    "RETURNING id, tenant_id, asset_id, type, status, progress, preset, output_key, error, attempts, "
    "created_at, updated_at\n";

// Filtering on both id and tenant_id means an id paired with the wrong tenant yields no row, just
// like an id that does not exist.
constexpr std::string_view kGetJob =
    "-- name: GetJob :one\n"
    "SELECT id, tenant_id, asset_id, type, status, progress, preset, output_key, error, attempts, "
    "created_at, updated_at FROM jobs WHERE id = $1 AND tenant_id = $2\n";

constexpr std::string_view kListJobs =
    "-- name: ListJobs :many\n"
    "SELECT id, tenant_id, asset_id, type, status, progress, preset, output_key, error, attempts, "
    "created_at, updated_at FROM jobs WHERE tenant_id = $1 ORDER BY created_at DESC LIMIT $2 OFFSET $3\n";

// error is overwritten on every call, so an empty string clears an earlier message. progress and
// output_key are left untouched.
constexpr std::string_view kSetJobStatus =
    "-- name: SetJobStatus :exec\n"
    "UPDATE jobs SET status = $2, error = $3, updated_at = now() WHERE id = $1\n";

// Forces status to 'running' whatever it was before. A progress report that arrives after
// CompleteJob or after a failure therefore reopens the job.
constexpr std::string_view kSetJobProgress =
    "-- name: SetJobProgress :exec\n"
    "UPDATE jobs SET progress = $2, status = 'running', updated_at = now() WHERE id = $1\n";

// error is not cleared here, so a job that failed earlier keeps its old message after it
// completes.
constexpr std::string_view kCompleteJob =
    "-- name: CompleteJob :exec\n"
    "UPDATE jobs SET status = 'completed', progress = 100, output_key = $2, "
    "updated_at = now() WHERE id = $1\n";

// The Scan targets must follow the column order that kCreateJob's RETURNING shares with the
// SELECTs of kGetJob and kListJobs.
template <typename S>
Error ScanJob(S& s, Job* j) {
  return s.Scan(&j->ID, &j->TenantID, &j->AssetID, &j->Type, &j->Status, &j->Progress, &j->Preset, &j->OutputKey,
                &j->Error, &j->Attempts, &j->CreatedAt, &j->UpdatedAt);
}

}  // namespace

Result<Job> Queries::CreateJob(const Context& ctx, const Uuid& tenant_id, const Uuid& asset_id, std::string_view type,
                               std::string_view status, std::string_view preset) const {
  return internal::One<Job>(*db_, ctx, kCreateJob, {tenant_id, asset_id, type, status, preset},
                            [](auto& s, Job* j) { return ScanJob(s, j); });
}

Result<Job> Queries::GetJob(const Context& ctx, const Uuid& id, const Uuid& tenant_id) const {
  return internal::One<Job>(*db_, ctx, kGetJob, {id, tenant_id}, [](auto& s, Job* j) { return ScanJob(s, j); });
}

Result<std::vector<Job>> Queries::ListJobs(const Context& ctx, const Uuid& tenant_id, std::int32_t limit,
                                           std::int32_t offset) const {
  return internal::Many<Job>(*db_, ctx, kListJobs, {tenant_id, limit, offset},
                             [](auto& s, Job* j) { return ScanJob(s, j); });
}

Error Queries::SetJobStatus(const Context& ctx, const Uuid& id, std::string_view status,
                            std::string_view error) const {
  return internal::Exec(*db_, ctx, kSetJobStatus, {id, status, error});
}

Error Queries::SetJobProgress(const Context& ctx, const Uuid& id, std::int32_t progress) const {
  return internal::Exec(*db_, ctx, kSetJobProgress, {id, progress});
}

Error Queries::CompleteJob(const Context& ctx, const Uuid& id, std::string_view output_key) const {
  return internal::Exec(*db_, ctx, kCompleteJob, {id, output_key});
}

}  // namespace selvarinth::sqlcgen
