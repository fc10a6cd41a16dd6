#!/usr/bin/env bash
# build-webui.sh: builds the Control Room into webui/dist, which
# selvarinth-api embeds. Installs webui's npm packages from the lock file
# when they are missing or older than package.json/package-lock.json, and
# rebuilds only when a source changed since the last build.
#   --test   also type-check and run the UI's unit tests (tests/webui)
#   --force  rebuild even when nothing changed
set -euo pipefail
cd "$(dirname "$0")/../webui"

run_tests=0
force=0
for arg in "$@"; do
  case "$arg" in
    --test) run_tests=1 ;;
    --force) force=1 ;;
    *) echo "build-webui: unknown option $arg" >&2; exit 2 ;;
  esac
done

# Vite needs Node.js 20.19 or later (Debian 12's own nodejs is 18).
if ! node -e 'const [a, b] = process.versions.node.split(".").map(Number); process.exit(a > 20 || (a === 20 && b >= 19) ? 0 : 1)'; then
  echo "build-webui: Node.js 20.19 or later is needed, found $(node --version)" >&2
  exit 1
fi

installed=node_modules/.selvarinth-installed
if [ ! -f "$installed" ] || [ package.json -nt "$installed" ] || [ package-lock.json -nt "$installed" ]; then
  npm ci --no-audit --no-fund --loglevel=error
  touch "$installed"
fi

built=node_modules/.selvarinth-dist-built
stale() {
  [ "$force" = 1 ] && return 0
  [ -f dist/index.html ] && [ -f "$built" ] || return 0
  [ -n "$(find src index.html vite.config.ts tsconfig.json package.json package-lock.json "$installed" \
          -newer "$built" -print -quit 2>/dev/null)" ]
}

if stale; then
  # The stamp takes the time the build started, so an edit made while it
  # runs still counts as newer next time.
  touch "$built.new"
  npm run --silent build
  mv "$built.new" "$built"
else
  echo "build-webui: dist is up to date"
fi

if [ "$run_tests" = 1 ]; then
  npm test --silent
fi
