#!/usr/bin/env bash
# Installs every system and npm package the project needs. Idempotent: when
# everything is present it only checks and returns.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  build-essential cmake ninja-build pkg-config git e2fsprogs
  qt6-base-dev qt6-base-dev-tools qt6-webengine-dev qt6-webengine-dev-tools
  qt6-webchannel-dev qt6-declarative-dev qt6-image-formats-plugins libqt6webenginecore6-bin
  qtkeychain-qt6-dev libgl-dev
  libcurl4-openssl-dev nlohmann-json3-dev libbrotli-dev libcpp-httplib-dev libpng-dev libjpeg62-turbo-dev libsqlite3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  cups-daemon cups-client cups-filters cups-ipp-utils libcups2-dev poppler-utils
  xvfb xauth x11-utils x11-apps xdotool trayer
  dbus dbus-x11 gnome-keyring libsecret-tools
  chromium python3 fonts-dejavu-core fonts-noto-color-emoji
  # The Windows sources compile with MinGW-w64 and their Win32 bodies run under Wine.
  g++-mingw-w64-x86-64-posix wine64 googletest
  # The image decoders' uninitialised-bytes test runs under valgrind.
  valgrind
)
# Node.js may come from elsewhere (with npm bundled); take Debian's only when none is there.
command -v node >/dev/null 2>&1 || APT_PACKAGES+=(nodejs)
command -v npm >/dev/null 2>&1 || APT_PACKAGES+=(npm)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The page's packages (only when the page exists and node_modules is stale).
if [ -f package.json ]; then
  if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ] || [ package.json -nt node_modules/.package-lock.json ]; then
    if [ -f package-lock.json ]; then npm ci --no-audit --no-fund; else npm install --no-audit --no-fund; fi
  fi
fi
