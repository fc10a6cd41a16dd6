#!/usr/bin/env bash
# Installs the npm packages of the test clients and peers from their lock
# files; skipped where nothing changed since last time. (The web UI's own
# packages are installed by build-webui.sh, the benchmarks' by their scripts.)
set -euo pipefail
cd "$(dirname "$0")/.."
for dir in tests/e2e tests/peers tests/tus-interop; do
  [ -f "$dir/package.json" ] || continue
  stamp="$dir/node_modules/.selvarinth-installed"
  if [ -f "$stamp" ] && [ "$stamp" -nt "$dir/package.json" ] && { [ ! -f "$dir/package-lock.json" ] || [ "$stamp" -nt "$dir/package-lock.json" ]; }; then
    continue
  fi
  if [ -f "$dir/package-lock.json" ]; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  else
    (cd "$dir" && npm install --no-audit --no-fund --loglevel=error)
  fi
  touch "$stamp"
done
