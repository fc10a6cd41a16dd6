#!/usr/bin/env bash
# with-services.sh COMMAND...: runs COMMAND beside a throwaway PostgreSQL,
# Redis and S3-compatible server on free loopback ports, then stops them and
# removes their data. COMMAND sees
#   SELVARINTH_TEST_DATABASE_URL  superuser URL of the server's "postgres" database
#   SELVARINTH_TEST_REDIS_URL     redis://127.0.0.1:PORT/0
#   SELVARINTH_TEST_S3_ENDPOINT   127.0.0.1:PORT of s3rver (tests/peers), which
#                                 checks Signature Version 4 on every request
#   SELVARINTH_TEST_S3_BUCKET, SELVARINTH_TEST_S3_ACCESS_KEY,
#   SELVARINTH_TEST_S3_SECRET_KEY, SELVARINTH_TEST_S3_REGION
# The S3 server is left out (with a warning) when the npm packages of
# tests/peers are not installed; tests that need it then fail loudly.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/services.sh"

work=$(mktemp -d /tmp/selvarinth-services-XXXXXX)
chmod 755 "$work"
pg_port=$(free_port)
redis_port=$(free_port)
s3_pid=

cleanup() {
  if [ -n "$s3_pid" ]; then
    kill "$s3_pid" 2>/dev/null || true
    wait "$s3_pid" 2>/dev/null || true
  fi
  stop_postgres "$work/pg" immediate
  stop_redis "$redis_port"
  rm -rf "$work"
}
trap cleanup EXIT

SERVICES_FAST=1 start_postgres "$work/pg" "$pg_port"
start_redis "$work/redis" "$redis_port"

export SELVARINTH_TEST_DATABASE_URL="postgres://postgres@127.0.0.1:$pg_port/postgres?sslmode=disable"
export SELVARINTH_TEST_REDIS_URL="redis://127.0.0.1:$redis_port/0"
echo "services: postgres on 127.0.0.1:$pg_port, redis on 127.0.0.1:$redis_port" >&2

peers="$here/../tests/peers"
if [ -d "$peers/node_modules/s3rver" ] && command -v node >/dev/null 2>&1; then
  s3_port=$(free_port)
  s3_secret=$(python3 -c 'import secrets; print(secrets.token_hex(20))')
  mkdir -p "$work/s3"
  node "$peers/s3-server.js" --directory "$work/s3" --port "$s3_port" --bucket selvarinth-test \
    --access-key selvarinth-test --secret-key "$s3_secret" --region us-east-1 >"$work/s3.log" 2>&1 &
  s3_pid=$!
  wait_port "$s3_port" 30 || { cat "$work/s3.log" >&2; exit 1; }
  export SELVARINTH_TEST_S3_ENDPOINT="127.0.0.1:$s3_port"
  export SELVARINTH_TEST_S3_BUCKET=selvarinth-test
  export SELVARINTH_TEST_S3_ACCESS_KEY=selvarinth-test
  export SELVARINTH_TEST_S3_SECRET_KEY="$s3_secret"
  export SELVARINTH_TEST_S3_REGION=us-east-1
  echo "services: s3 on 127.0.0.1:$s3_port" >&2
else
  echo "services: tests/peers not installed (scripts/install-node-deps.sh); no S3 server" >&2
fi

set +e
"$@"
status=$?
set -e
exit $status
