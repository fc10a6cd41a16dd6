#!/usr/bin/env bash
# api.sh: the upload benchmark against the real selvarinth-api (private
# PostgreSQL and Redis, a seeded tenant, a bearer token), side by side with
# @tus/server in one run: see run.sh for the figures. Each completed upload
# is then ingested by the API, as in production.
#   SIZE_MIB (default 1024), ROUNDS (default 3), BUILD_DIR (default build)
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/lib/platform.sh

build=${BUILD_DIR:-build}
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja >/dev/null
ninja -C "$build" selvarinth-api selvarinth-seed >/dev/null
trap stop_platform EXIT
start_platform "$build"
token=$(api_token)
tenant=$(curl -fsS "$API/v1/me" -H "Authorization: Bearer $token" |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["tenant_id"])')
echo "bench: selvarinth-api (pid $API_PID) on $API"
SERVER_PID=$API_PID TUS_TENANT=$tenant TUS_AUTH="Bearer $token" bench/tus/run.sh "$API/v1/uploads/"
