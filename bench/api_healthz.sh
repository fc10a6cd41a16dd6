#!/usr/bin/env bash
# GET /healthz of selvarinth-api against nginx answering the same body with
# "return 200", both under wrk on loopback in one run. Prints requests/s of
# each and their ratio.
#   DURATION (default 10s), CONNECTIONS (default 64), THREADS (default 2)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/services.sh

duration=${DURATION:-10s}
connections=${CONNECTIONS:-64}
threads=${THREADS:-2}
api=build/bin/selvarinth-api
[ -x "$api" ] || { echo "build first: cmake -S . -B build -G Ninja && ninja -C build" >&2; exit 1; }
command -v wrk >/dev/null && command -v nginx >/dev/null || { echo "needs wrk and nginx (scripts/install-deps.sh)" >&2; exit 1; }

work=$(mktemp -d /tmp/selvarinth-bench-XXXXXX)
api_port=$(free_port)
nginx_port=$(free_port)
cleanup() {
  [ -n "${api_pid:-}" ] && kill "$api_pid" 2>/dev/null || true
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

SELVARINTH_HTTP_ADDR=127.0.0.1:$api_port SELVARINTH_LOG_LEVEL=warn \
  SELVARINTH_JWT_SECRET=bench SELVARINTH_PLAYBACK_SECRET=bench "$api" >"$work/api.log" 2>&1 &
api_pid=$!

cores=$(nproc)
cat >"$work/nginx.conf" <<CONF
worker_processes $cores;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /healthz {
      default_type application/json;
      return 200 '{"status":"ok"}\n';
    }
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" -g 'daemon on;' 2>/dev/null
wait_port "$api_port" 10
wait_port "$nginx_port" 10

run() {  # run URL -> requests/s
  wrk -t"$threads" -c"$connections" -d"$duration" "$1" | awk '/Requests\/sec/ {print $2}'
}
curl -fsS "http://127.0.0.1:$api_port/healthz" >/dev/null
curl -fsS "http://127.0.0.1:$nginx_port/healthz" >/dev/null
run "http://127.0.0.1:$api_port/healthz" >/dev/null   # warm-up
api_rps=$(run "http://127.0.0.1:$api_port/healthz")
nginx_rps=$(run "http://127.0.0.1:$nginx_port/healthz")
ratio=$(awk -v a="$api_rps" -v n="$nginx_rps" 'BEGIN { printf "%.2f", a / n }')
echo "GET /healthz, wrk -t$threads -c$connections -d$duration on $cores cores"
printf '%-16s %12s req/s\n' selvarinth-api "$api_rps" nginx "$nginx_rps"
echo "ratio (api / nginx): $ratio"
