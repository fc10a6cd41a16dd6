#!/usr/bin/env bash
# run.sh [BUILD_DIR]: object storage throughput in one run.
#   1. The local backend's Put then Get of a 256 MiB object against cp of
#      the same file (median of 5 rounds, page cache warm for both); the
#      ratio is cp's time over ours, so 1.0 means as fast as cp. Aim: the
#      Put+Get round trip at 0.8 or better of cp (each moves the file once).
#   2. For information: the same Put and Get against s3rver on loopback
#      (tests/peers), plus a Put of unknown size (multipart upload).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" storage_bench >/dev/null
bin="$build/bench/storage_bench"
. scripts/lib/services.sh

size_mib=256
rounds=5
work=$(mktemp -d /tmp/selvarinth-bench-storage-XXXXXX)
s3_pid=
cleanup() {
  if [ -n "$s3_pid" ]; then
    kill "$s3_pid" 2>/dev/null || true
    wait "$s3_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

head -c $((size_mib << 20)) /dev/urandom >"$work/src"
cat "$work/src" >/dev/null  # into the page cache

now() { date +%s.%N; }
calc() { awk "BEGIN { print $1 }"; }
field() { awk -v k="$1" '$1 == k { print $2 }' <<<"$2"; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

cp_times=() put_times=() get_times=()
for ((i = 0; i < rounds; i++)); do
  rm -rf "$work/cp.out" "$work/store" "$work/get.out"
  t0=$(now)
  cp "$work/src" "$work/cp.out"
  t1=$(now)
  cp_times+=("$(calc "$t1 - $t0")")
  out=$("$bin" local "$work/store" "$work/src" "$work/get.out")
  put_times+=("$(field put "$out")")
  get_times+=("$(field get "$out")")
  cmp -s "$work/src" "$work/get.out" || { echo "storage bench: Get returned other bytes" >&2; exit 1; }
done
cp_t=$(median "${cp_times[@]}")
put_t=$(median "${put_times[@]}")
get_t=$(median "${get_times[@]}")
rate() { awk "BEGIN { printf \"%d\", $size_mib / $1 }"; }
ratio() { awk "BEGIN { printf \"%.2f\", ($1) / ($2) }"; }
echo "local backend, ${size_mib} MiB object, median of $rounds rounds:"
echo "  cp       $(rate "$cp_t") MiB/s"
echo "  Put      $(rate "$put_t") MiB/s  ratio to cp $(ratio "$cp_t" "$put_t")"
echo "  Get      $(rate "$get_t") MiB/s  ratio to cp $(ratio "$cp_t" "$get_t")"
echo "  Put+Get  ratio to cp $(ratio "2 * $cp_t" "$put_t + $get_t") (aim >= 0.8)"

if [ -d tests/peers/node_modules/s3rver ] && command -v node >/dev/null 2>&1; then
  rm -rf "$work/cp.out" "$work/store" "$work/get.out"
  port=$(free_port)
  secret=$(python3 -c 'import secrets; print(secrets.token_hex(20))')
  mkdir -p "$work/s3"
  node tests/peers/s3-server.js --directory "$work/s3" --port "$port" --bucket bench \
    --access-key bench --secret-key "$secret" --region us-east-1 >"$work/s3.log" 2>&1 &
  s3_pid=$!
  wait_port "$port" 30
  out=$("$bin" s3 "127.0.0.1:$port" bench bench "$secret" "$work/src" "$work/get.out")
  cmp -s "$work/src" "$work/get.out" || { echo "storage bench: S3 Get returned other bytes" >&2; exit 1; }
  echo "S3 backend against s3rver on loopback (information; s3rver is the slow side):"
  echo "  Put (known size, one request)     $(rate "$(field put "$out")") MiB/s"
  echo "  Get                               $(rate "$(field get "$out")") MiB/s"
  echo "  Put (unknown size, 8 MiB parts)   $(rate "$(field put_unknown_size "$out")") MiB/s"
else
  echo "S3 part skipped: tests/peers not installed (scripts/install-node-deps.sh)"
fi
