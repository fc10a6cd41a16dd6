# Sourced by benchmarks (from the top of the tree): runs selvarinth-api on
# a private PostgreSQL and Redis with a seeded tenant "bench".
#   start_platform BUILD_DIR   sets API (base URL), API_PORT, API_PID,
#                              LOGIN_BODY and PLATFORM_WORK
#   api_token                  prints a fresh access token
#   stop_platform              undoes it all (call it from the EXIT trap)
. scripts/lib/services.sh

start_platform() {
  local build=$1
  PLATFORM_WORK=$(mktemp -d /tmp/selvarinth-bench-XXXXXX)
  chmod 755 "$PLATFORM_WORK"
  platform_pg_port=$(free_port)
  platform_redis_port=$(free_port)
  SERVICES_FAST=1 start_postgres "$PLATFORM_WORK/pg" "$platform_pg_port"
  start_redis "$PLATFORM_WORK/redis" "$platform_redis_port"
  export SELVARINTH_DATABASE_URL="postgres://postgres@127.0.0.1:$platform_pg_port/postgres?sslmode=disable"
  local password
  password=$(openssl rand -hex 12)
  SELVARINTH_SEED_PASSWORD=$password "$build/bin/selvarinth-seed" --tenant-slug bench --tenant-name Bench \
    --email owner@bench.test >/dev/null
  LOGIN_BODY="{\"tenant_slug\":\"bench\",\"email\":\"owner@bench.test\",\"password\":\"$password\"}"
  API_PORT=$(free_port)
  API="http://127.0.0.1:$API_PORT"
  SELVARINTH_HTTP_ADDR=127.0.0.1:$API_PORT SELVARINTH_LOG_LEVEL=warn \
    SELVARINTH_REDIS_URL="redis://127.0.0.1:$platform_redis_port/0" \
    SELVARINTH_JWT_SECRET=bench-jwt-secret SELVARINTH_PLAYBACK_SECRET=bench-playback-secret \
    SELVARINTH_ACCESS_TOKEN_TTL=24h \
    SELVARINTH_STORAGE_LOCAL_ROOT="$PLATFORM_WORK/storage" SELVARINTH_UPLOAD_TMP_DIR="$PLATFORM_WORK/uploads" \
    "$build/bin/selvarinth-api" >"$PLATFORM_WORK/api.log" 2>&1 &
  API_PID=$!
  wait_port "$API_PORT" 30
}

api_token() {
  curl -fsS -X POST "$API/v1/auth/login" -H 'Content-Type: application/json' -d "$LOGIN_BODY" |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["access_token"])'
}

stop_platform() {
  [ -n "${API_PID:-}" ] && kill "$API_PID" 2>/dev/null && wait "$API_PID" 2>/dev/null || true
  [ -n "${PLATFORM_WORK:-}" ] || return 0
  stop_postgres "$PLATFORM_WORK/pg" immediate
  stop_redis "$platform_redis_port"
  rm -rf "$PLATFORM_WORK"
}
