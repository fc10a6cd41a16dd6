# Shell functions that start and stop private PostgreSQL and Redis servers
# on loopback, for the test harness and the local run. Source this file.

PG_BIN=${PG_BIN:-$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)}

# free_port: prints a TCP port on 127.0.0.1 that nothing listens on now.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

# as_pg_owner CMD...: PostgreSQL refuses to run as root, so root runs it as
# the system user "postgres"; anyone else runs it as themselves.
as_pg_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

# wait_port PORT [SECONDS]: waits until something accepts on 127.0.0.1:PORT.
wait_port() {
  local port=$1 limit=${2:-30} i
  for ((i = 0; i < limit * 10; i++)); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "services: nothing answered on 127.0.0.1:$port after ${limit}s" >&2
  return 1
}

# wait_port_closed PORT [SECONDS]
wait_port_closed() {
  local port=$1 limit=${2:-30} i
  for ((i = 0; i < limit * 10; i++)); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || return 0
    sleep 0.1
  done
  return 1
}

# start_postgres DIR PORT: initialises DIR/data on first use (superuser
# "postgres", trust on loopback) and starts the server with its socket in
# DIR. Durability is traded for speed only when SERVICES_FAST=1 (tests).
start_postgres() {
  local dir=$1 port=$2
  mkdir -p "$dir"
  if [ "$(id -u)" -eq 0 ]; then chown postgres: "$dir"; fi
  if [ ! -f "$dir/data/PG_VERSION" ]; then
    as_pg_owner "$PG_BIN/initdb" -D "$dir/data" -U postgres -A trust -E UTF8 --locale=C.UTF-8 --no-sync >"$dir/initdb.log" 2>&1 \
      || { cat "$dir/initdb.log" >&2; return 1; }
  fi
  local opts="-p $port -k $dir -c listen_addresses=127.0.0.1 -c max_connections=200"
  if [ "${SERVICES_FAST:-0}" = 1 ]; then
    opts="$opts -c fsync=off -c synchronous_commit=off -c full_page_writes=off"
  fi
  as_pg_owner "$PG_BIN/pg_ctl" -D "$dir/data" -o "$opts" -l "$dir/server.log" -w -t 60 start >/dev/null \
    || { tail -n 20 "$dir/server.log" >&2; return 1; }
}

stop_postgres() {
  local dir=$1 mode=${2:-fast}
  [ -f "$dir/data/postmaster.pid" ] || return 0
  as_pg_owner "$PG_BIN/pg_ctl" -D "$dir/data" -m "$mode" -w stop >/dev/null 2>&1 || true
}

# start_redis DIR PORT: an in-memory Redis unless SERVICES_PERSIST=1.
start_redis() {
  local dir=$1 port=$2
  mkdir -p "$dir"
  local persist=(--save "" --appendonly no)
  if [ "${SERVICES_PERSIST:-0}" = 1 ]; then persist=(--save 60 1 --appendonly no); fi
  redis-server --bind 127.0.0.1 --port "$port" --databases 64 "${persist[@]}" --dir "$dir" \
    --daemonize yes --pidfile "$dir/redis.pid" --logfile "$dir/redis.log" >/dev/null
  wait_port "$port" 30
}

stop_redis() {
  local port=$1 save=${2:-nosave}
  redis-cli -h 127.0.0.1 -p "$port" shutdown "$save" >/dev/null 2>&1 || true
  wait_port_closed "$port" 30 || true
}
