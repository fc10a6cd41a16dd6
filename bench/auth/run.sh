#!/usr/bin/env bash
# Authentication costs of selvarinth-api on a private PostgreSQL and Redis,
# in one run:
#  1. POST /v1/auth/login (tenant lookup, user lookup, one argon2id
#     derivation, access and refresh tokens, audit entry) against one bare
#     HashPassword with the same parameters, measured alternately, ROUNDS
#     times each; prints both medians and their ratio (the derivation
#     should dominate: aim <= 1.15).
#  2. GET /v1/me with a bearer token under wrk (token verification only,
#     no I/O per request); prints requests/s.
#   ROUNDS (default 15), DURATION (default 10s), CONNECTIONS (default 64),
#   THREADS (default 2), BUILD_DIR (default build)
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/lib/platform.sh

rounds=${ROUNDS:-15}
duration=${DURATION:-10s}
connections=${CONNECTIONS:-64}
threads=${THREADS:-2}
build=${BUILD_DIR:-build}
for bin in bin/selvarinth-api bin/selvarinth-seed bench/auth_bench; do
  [ -x "$build/$bin" ] || { echo "build first: ninja -C $build selvarinth-api selvarinth-seed auth_bench" >&2; exit 1; }
done
command -v wrk >/dev/null && command -v curl >/dev/null || { echo "needs wrk and curl (scripts/install-deps.sh)" >&2; exit 1; }

trap stop_platform EXIT
start_platform "$build"
api_port=$API_PORT
work=$PLATFORM_WORK
login_body=$LOGIN_BODY
login() {  # prints the seconds one login took; fails unless it answered 200
  curl -sS -o "$work/login.json" -w '%{http_code} %{time_total}\n' -H 'Content-Type: application/json' \
    -d "$login_body" "http://127.0.0.1:$api_port/v1/auth/login" |
    awk '$1 != 200 { print "login answered " $1 > "/dev/stderr"; exit 1 } { print $2 }'
}
bare_hash() {  # prints the seconds one HashPassword took
  "$build/bench/auth_bench" --benchmark_filter='BM_HashPassword' --benchmark_min_time=0.000001 \
    --benchmark_format=json 2>/dev/null |
    python3 -c 'import json,sys; b=json.load(sys.stdin)["benchmarks"][0]; print(b["real_time"] / 1000)'
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

login >/dev/null && bare_hash >/dev/null  # warm-up
: >"$work/login.txt"
: >"$work/hash.txt"
for ((i = 0; i < rounds; i++)); do
  login >>"$work/login.txt"
  bare_hash >>"$work/hash.txt"
done
login_s=$(median <"$work/login.txt")
hash_s=$(median <"$work/hash.txt")

token=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["access_token"])' "$work/login.json")
me="http://127.0.0.1:$api_port/v1/me"
[ "$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $token" "$me")" = 200 ] ||
  { echo "GET /v1/me did not answer 200" >&2; exit 1; }
wrk -t"$threads" -c"$connections" -d2s -H "Authorization: Bearer $token" "$me" >/dev/null  # warm-up
me_rps=$(wrk -t"$threads" -c"$connections" -d"$duration" -H "Authorization: Bearer $token" "$me" |
  awk '/Requests\/sec/ { print $2 }')

echo "authentication on $(nproc) cores"
awk -v l="$login_s" -v h="$hash_s" -v n="$rounds" 'BEGIN {
  printf "login (median of %d)            %8.1f ms\n", n, l * 1000
  printf "bare HashPassword (median of %d) %8.1f ms\n", n, h * 1000
  printf "ratio (login / hash):             %.2f\n", l / h
}'
echo "GET /v1/me with a bearer token, wrk -t$threads -c$connections -d$duration: $me_rps req/s"
