#!/usr/bin/env bash
# The tenant read path (begin, set the tenant, GetAsset, commit) through our
# pool from THREADS threads against pgbench running the same four statements
# with as many clients, on one private PostgreSQL in one run, both as
# selvarinth_app under row-level security. Prints both transaction rates
# and their ratio.
#   SECONDS_PER_RUN (default 10), THREADS (default 16),
#   PGBENCH_MODE (default extended: unnamed statements with bound
#   parameters, the protocol our client speaks), BUILD_DIR (default build)
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/services.sh

secs=${SECONDS_PER_RUN:-10}
threads=${THREADS:-16}
mode=${PGBENCH_MODE:-extended}
bench=${BUILD_DIR:-build}/bench/selvarinth_db_bench
[ -x "$bench" ] || { echo "build first: ninja -C ${BUILD_DIR:-build} selvarinth_db_bench" >&2; exit 1; }
command -v pgbench >/dev/null || { echo "needs pgbench (package postgresql-contrib or postgresql)" >&2; exit 1; }

work=$(mktemp -d /tmp/selvarinth-bench-db-XXXXXX)
chmod 755 "$work"
port=$(free_port)
cleanup() {
  stop_postgres "$work/pg" fast
  rm -rf "$work"
}
trap cleanup EXIT
start_postgres "$work/pg" "$port"

base="postgres://postgres@127.0.0.1:$port"
psql -q -d "$base/postgres?sslmode=disable" -c "CREATE DATABASE selvarinth_bench"
read -r tenant asset < <("$bench" setup "$base/selvarinth_bench?sslmode=disable")

# The statement text of GetAsset, with pgbench variables for $1 and $2.
cat >"$work/read.sql" <<SQL
BEGIN;
SELECT set_config('app.current_tenant', :tenant, true);
-- name: GetAsset :one
SELECT id, tenant_id, name, status, source_key, error, duration_secs, size_bytes, width, height, video_codec, audio_codec, metadata, created_at, updated_at FROM assets WHERE id = :asset AND tenant_id = :tenant;
COMMIT;
SQL

app="postgres://selvarinth_app@127.0.0.1:$port/selvarinth_bench?sslmode=disable"
ours=$("$bench" run "$app&pool_max_conns=$threads" "$tenant" "$asset" "$threads" "$secs" | sed -n 's/^tps=//p')
theirs=$(pgbench -n -M "$mode" -c "$threads" -j "$threads" -T "$secs" -D tenant="$tenant" -D asset="$asset" \
  -f "$work/read.sql" "$app" 2>&1 | awk '/^tps = / {print $3; exit}')
[ -n "$ours" ] && [ -n "$theirs" ] || { echo "a run failed" >&2; exit 1; }

echo "tenant read path, $threads threads/clients, ${secs}s each"
printf 'selvarinth pool : %10.1f tx/s\n' "$ours"
printf 'pgbench (%s) : %10.1f tx/s\n' "$mode" "$theirs"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "ratio           : %10.2f\n", a / b }'
