#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need.
# Idempotent and quiet when everything is already present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang lld
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libplist-dev libpugixml-dev
  libsqlcipher-dev sqlcipher sqlite3
  libssl-dev openssl zlib1g-dev libminizip-dev unzip
  libcurl4-openssl-dev libsystemd-dev libicu-dev libboost-dev
  tinyproxy python3 python3-websockets stunnel4 rsync
  imagemagick util-linux
  qt6-base-dev dbus-daemon xvfb xauth
  clang-14 libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps: installing ${missing[*]}"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq >/dev/null
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# A packaged proxy must not keep running as a system service: tests start their
# own and end only the processes they started, by pid. The service is stopped
# through its manager, never by matching process names.
if command -v systemctl >/dev/null 2>&1; then $SUDO systemctl disable --now tinyproxy >/dev/null 2>&1 || true; fi
if [ -x /etc/init.d/tinyproxy ]; then $SUDO /etc/init.d/tinyproxy stop >/dev/null 2>&1 || true; fi
# The same for the tunnel program and the rsync daemon: tests start their own.
for service in stunnel4 rsync; do
  if command -v systemctl >/dev/null 2>&1; then $SUDO systemctl disable --now "$service" >/dev/null 2>&1 || true; fi
  if [ -x "/etc/init.d/$service" ]; then $SUDO "/etc/init.d/$service" stop >/dev/null 2>&1 || true; fi
done
