#!/usr/bin/env bash
# with-services.sh COMMAND...: runs COMMAND beside a throwaway PostgreSQL
# and Redis on free loopback ports, then stops them and removes their data.
# COMMAND sees
#   SELVARINTH_TEST_DATABASE_URL  superuser URL of the server's "postgres" database
#   SELVARINTH_TEST_REDIS_URL     redis://127.0.0.1:PORT/0
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/services.sh"

work=$(mktemp -d /tmp/selvarinth-services-XXXXXX)
chmod 755 "$work"
pg_port=$(free_port)
redis_port=$(free_port)

cleanup() {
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

set +e
"$@"
status=$?
set -e
exit $status
