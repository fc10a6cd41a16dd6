#!/usr/bin/env bash
# test.sh: installs what is missing, builds everything with warnings as
# errors, and runs every test: the Control Room's unit tests, unit and
# integration tests beside real PostgreSQL, Redis and an S3-compatible
# server, once more under AddressSanitizer and UndefinedBehaviorSanitizer,
# then the real-client and end-to-end tests.
#   SELVARINTH_SKIP_SANITIZE=1  skips the sanitizer pass (quicker local runs)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
scripts/install-node-deps.sh
scripts/build-webui.sh --test   # the Control Room is compiled into selvarinth-api

jobs=$(nproc)
cmake -S . -B build -G Ninja -DSELVARINTH_WERROR=ON >/dev/null
ninja -C build -j "$jobs"
scripts/with-services.sh ctest --test-dir build --output-on-failure -j "$jobs"

if [ "${SELVARINTH_SKIP_SANITIZE:-0}" != 1 ]; then
  cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSELVARINTH_WERROR=ON \
    -DSELVARINTH_SANITIZE=ON -DSELVARINTH_BENCH=OFF >/dev/null
  ninja -C build-sanitize -j "$jobs"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    scripts/with-services.sh ctest --test-dir build-sanitize --output-on-failure -j "$jobs"
fi

# Real clients against the built programs: tus-js-client against the
# upload server, and the whole platform end to end.
scripts/with-services.sh node --test --test-concurrency=1 tests/tus-interop/ tests/e2e/
