#!/usr/bin/env bash
# run.sh [URL]: upload throughput of our tus server against @tus/server with
# its file store, both fed the same file by tus-js-client (Node) on
# loopback, in one run. Prints MB/s of each (median of ROUNDS), their ratio
# (ours over the peer's), and our server's resident memory before and at its
# peak during the uploads, which must stay flat however large the file.
#
# Without URL the stand-alone tus_test_server is built (BUILD_DIR, default
# build) and started here. With URL (e.g. http://127.0.0.1:8080/v1/uploads/)
# that endpoint is used: SERVER_PID names its process for the memory figures
# (else it is looked up by port), TUS_TENANT its tenant and TUS_AUTH the
# Authorization header value; the uploaded files are left to it.
#   SIZE_MIB (default 1024), ROUNDS (default 3)
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/services.sh

size_mib=${SIZE_MIB:-1024}
rounds=${ROUNDS:-3}
build=${BUILD_DIR:-build}
export TUS_TENANT=${TUS_TENANT:-6f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b}
url=${1:-}

if [ ! -d bench/tus/node_modules ]; then
  (cd bench/tus && npm ci --no-audit --no-fund --loglevel=error)
fi

work=$(mktemp -d /tmp/selvarinth-bench-tus-XXXXXX)
ours_pid= peer_pid= sampler_pid=
cleanup() {
  for pid in $sampler_pid $ours_pid $peer_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# wait_line FILE PREFIX: the first line of FILE starting with PREFIX.
wait_line() {
  local i
  for ((i = 0; i < 300; i++)); do
    if grep -q "^$2" "$1" 2>/dev/null; then
      grep -m1 "^$2" "$1"
      return 0
    fi
    sleep 0.1
  done
  echo "bench: nothing like '$2' in $1" >&2
  cat "$1" >&2
  return 1
}

if [ -z "$url" ]; then
  [ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  ninja -C "$build" tus_test_server >/dev/null 2>&1 || ninja -C "$build" tus_test_server
  "$build/bin/tus_test_server" --dir "$work/ours" --owner "$TUS_TENANT" --base /files/ >"$work/ours.log" 2>&1 &
  ours_pid=$!
  url=$(wait_line "$work/ours.log" listening | cut -d' ' -f2)/files/
  clean_ours=1
else
  ours_pid=${SERVER_PID:-}
  if [ -z "$ours_pid" ]; then
    port=$(sed -E 's#^[a-z]+://[^:/]+:([0-9]+).*#\1#' <<<"$url")
    ours_pid=$(ss -Hltnp "sport = :$port" | grep -o 'pid=[0-9]*' | head -n1 | cut -d= -f2 || true)
  fi
  clean_ours=0
fi
[ -n "$ours_pid" ] || { echo "bench: cannot tell which process serves $url; set SERVER_PID" >&2; exit 1; }

peer_port=$(free_port)
node bench/tus/peer.mjs "$peer_port" "$work/peer" >"$work/peer.log" 2>&1 &
peer_pid=$!
peer_url=$(wait_line "$work/peer.log" listening | cut -d' ' -f2)/files/

echo "bench: writing a ${size_mib} MiB file"
head -c $((size_mib << 20)) /dev/urandom >"$work/src"
cat "$work/src" >/dev/null  # into the page cache
bytes=$((size_mib << 20))

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
# sample PID OUT: writes the largest resident size seen until killed.
sample() {
  local peak=0 now
  while now=$(rss_kib "$1" 2>/dev/null); do
    if [ "$now" -gt "$peak" ]; then
      peak=$now
      echo "$peak" >"$2"
    fi
    sleep 0.05
  done
}

calc() { awk "BEGIN { print $1 }"; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

upload() {  # upload URL -> seconds
  node bench/tus/upload.mjs "$1" "$work/src" | sed -E 's/.*"seconds":([0-9.e+-]+).*/\1/'
}

ours_base=$(rss_kib "$ours_pid")
peer_base=$(rss_kib "$peer_pid")
echo 0 >"$work/ours.peak"
echo 0 >"$work/peer.peak"
sample "$ours_pid" "$work/ours.peak" &
sampler_pid=$!
sample "$peer_pid" "$work/peer.peak" &
sampler_pid="$sampler_pid $!"

ours_rates=() peer_rates=()
for ((i = 1; i <= rounds; i++)); do
  s=$(upload "$url")
  ours_rates+=("$(calc "$bytes / $s / 1e6")")
  [ "$clean_ours" = 1 ] && rm -f "$work"/ours/*
  s=$(upload "$peer_url")
  peer_rates+=("$(calc "$bytes / $s / 1e6")")
  rm -rf "$work"/peer/*
  echo "bench: round $i: ours ${ours_rates[-1]} MB/s, @tus/server ${peer_rates[-1]} MB/s"
done

ours=$(median "${ours_rates[@]}")
peer=$(median "${peer_rates[@]}")
ours_peak=$(cat "$work/ours.peak")
peer_peak=$(cat "$work/peer.peak")
printf 'tus upload of %d MiB (median of %d rounds)\n' "$size_mib" "$rounds"
printf '  ours:        %8.1f MB/s   RSS %6.1f MiB before, peak %6.1f MiB during\n' "$ours" "$(calc "$ours_base / 1024")" "$(calc "$ours_peak / 1024")"
printf '  @tus/server: %8.1f MB/s   RSS %6.1f MiB before, peak %6.1f MiB during\n' "$peer" "$(calc "$peer_base / 1024")" "$(calc "$peer_peak / 1024")"
printf '  ratio (ours / @tus/server): %.2f\n' "$(calc "$ours / $peer")"
