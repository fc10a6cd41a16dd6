#!/usr/bin/env bash
# GET /healthz of selvarinth-api against nginx answering the same body with
# "return 200", both under wrk on loopback in one run. Prints requests/s of
# each and their ratio.
#   DURATION (default 10s), CONNECTIONS (default 64), THREADS (default 2)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib/platform.sh

duration=${DURATION:-10s}
connections=${CONNECTIONS:-64}
threads=${THREADS:-2}
build=${BUILD_DIR:-build}
[ -x "$build/bin/selvarinth-api" ] || { echo "build first: cmake -S . -B build -G Ninja && ninja -C build" >&2; exit 1; }
command -v wrk >/dev/null && command -v nginx >/dev/null || { echo "needs wrk and nginx (scripts/install-deps.sh)" >&2; exit 1; }

nginx_dir=$(mktemp -d /tmp/selvarinth-bench-nginx-XXXXXX)
nginx_port=$(free_port)
cleanup() {
  [ -f "$nginx_dir/nginx.pid" ] && kill "$(cat "$nginx_dir/nginx.pid")" 2>/dev/null || true
  rm -rf "$nginx_dir"
  stop_platform
}
trap cleanup EXIT
start_platform "$build"
api_port=$API_PORT
work=$nginx_dir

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
