#!/usr/bin/env bash
# Installs every build, test and run dependency on Debian 12. Idempotent:
# packages already present are skipped, so a second run does nothing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libpq-dev libcurl4-openssl-dev libssl-dev libargon2-dev libarchive-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  postgresql redis-server ffmpeg
  wrk nginx-light curl ca-certificates python3
  nodejs
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

# The machine's nodejs may come with npm inside it; Debian's own npm package
# is only needed when no npm command exists.
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages: ${missing[*]} (run as root to install)" >&2
    exit 1
  fi
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
fi

# Debian starts the packaged servers on install; the platform runs its own
# private instances, so the system-wide ones are stopped when they exist.
if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
  for s in nginx redis-server postgresql; do
    systemctl disable --now "$s" >/dev/null 2>&1 || true
  done
fi
