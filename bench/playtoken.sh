#!/usr/bin/env bash
# playtoken.sh [BUILD_DIR]: builds and runs the playback-token micro-
# benchmarks (Verify runs on every edge request) and prints ns per call.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" playtoken_verify_bench >/dev/null
"$build/bench/playtoken_verify_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_min_time=0.5
