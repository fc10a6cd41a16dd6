#!/usr/bin/env bash
# run-local.sh: builds the platform and runs it on this machine: a private
# PostgreSQL and Redis with their data under ./var, local object storage
# under ./var/storage, and the services in the foreground. Ctrl-C stops
# everything. Secrets are generated once into ./var/secrets.env.
#   SELVARINTH_HTTP_ADDR   API address (default 127.0.0.1:8080)
#   LOCAL_PG_PORT          PostgreSQL port (default 55432)
#   LOCAL_REDIS_PORT       Redis port (default 56379)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. scripts/lib/services.sh

scripts/install-deps.sh
scripts/build-webui.sh
cmake -S . -B build -G Ninja >/dev/null
ninja -C build selvarinth-api selvarinth-seed

mkdir -p var
chmod 755 var
if [ ! -f var/secrets.env ]; then
  umask 077
  {
    echo "SELVARINTH_JWT_SECRET=$(openssl rand -hex 32)"
    echo "SELVARINTH_PLAYBACK_SECRET=$(openssl rand -hex 32)"
    echo "DEMO_PASSWORD=$(openssl rand -base64 12 | tr -d '/+=')"
  } > var/secrets.env
  umask 022
fi
set -a
. var/secrets.env
set +a

pg_port=${LOCAL_PG_PORT:-55432}
redis_port=${LOCAL_REDIS_PORT:-56379}
pids=()
cleanup() {
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  stop_redis "$redis_port" save
  stop_postgres "$root/var/pg"
  echo "stopped"
}
trap cleanup EXIT INT TERM

start_postgres "$root/var/pg" "$pg_port"
psql "postgres://postgres@127.0.0.1:$pg_port/postgres" -tAc "SELECT 1 FROM pg_database WHERE datname = 'selvarinth'" | grep -q 1 \
  || psql "postgres://postgres@127.0.0.1:$pg_port/postgres" -qc "CREATE DATABASE selvarinth"
SERVICES_PERSIST=1 start_redis "$root/var/redis" "$redis_port"

export SELVARINTH_HTTP_ADDR=${SELVARINTH_HTTP_ADDR:-127.0.0.1:8080}
export SELVARINTH_DATABASE_URL="postgres://postgres@127.0.0.1:$pg_port/selvarinth?sslmode=disable"
export SELVARINTH_REDIS_URL="redis://127.0.0.1:$redis_port/0"
export SELVARINTH_STORAGE_BACKEND=local
export SELVARINTH_STORAGE_LOCAL_ROOT="$root/var/storage"
export SELVARINTH_UPLOAD_TMP_DIR="$root/var/uploads"
export SELVARINTH_COOKIE_SECURE=false  # plain http on this machine
export SELVARINTH_LOG_FORMAT=${SELVARINTH_LOG_FORMAT:-text}
mkdir -p "$SELVARINTH_STORAGE_LOCAL_ROOT" "$SELVARINTH_UPLOAD_TMP_DIR"

# A demo tenant and owner (created once; an existing owner is left alone).
SELVARINTH_SEED_PASSWORD=$DEMO_PASSWORD \
  build/bin/selvarinth-seed --tenant-slug demo --tenant-name Demo --email owner@demo.local

build/bin/selvarinth-api &
pids+=($!)
api_port=${SELVARINTH_HTTP_ADDR##*:}
wait_port "$api_port" 30

cat <<MSG

Selvarinth is running.
  Control Room:  http://127.0.0.1:$api_port/
  Sign in:       tenant "demo", e-mail "owner@demo.local", password "$DEMO_PASSWORD"
  API:           http://127.0.0.1:$api_port/v1/   (health: /healthz)
  PostgreSQL:    $SELVARINTH_DATABASE_URL
  Redis:         $SELVARINTH_REDIS_URL
Press Ctrl-C to stop.

MSG
wait -n "${pids[@]}"
