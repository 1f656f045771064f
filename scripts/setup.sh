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
  libgif-dev libwebp-dev libtiff-dev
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

# Another installation (an update run, a software centre) holds the package
# manager's lock for a while: wait for it rather than fail at once, say so
# once, and give up with a clear message after LOCK_WAIT seconds.
LOCK_WAIT=${SETUP_LOCK_WAIT:-300}
LOCK_FILES=(${SETUP_LOCK_FILES:-/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock})

# True while some process holds one of the lock files (apt and dpkg take
# fcntl locks, which /proc/locks lists by device and inode).
package_manager_busy() {
  local f inode
  for f in "${LOCK_FILES[@]}"; do
    [ -e "$f" ] || continue
    inode=$(stat -c %i "$f")
    grep -Eq "[0-9a-f]+:[0-9a-f]+:${inode} " /proc/locks && return 0
  done
  return 1
}

wait_for_package_manager() {
  package_manager_busy || return 0
  echo "setup: another program is installing packages; waiting for it to finish (at most ${LOCK_WAIT} s)..."
  local deadline=$((SECONDS + LOCK_WAIT))
  while package_manager_busy; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "setup: the package manager was still busy after ${LOCK_WAIT} s; let the other installation finish" \
        "(or end it), then run this again" >&2
      exit 1
    fi
    sleep 2
  done
}

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  wait_for_package_manager
  # apt waits as well, for a lock taken between the check and its own start.
  APT_WAIT=(-o "DPkg::Lock::Timeout=${LOCK_WAIT}")
  $SUDO apt-get "${APT_WAIT[@]}" update -q
  $SUDO apt-get "${APT_WAIT[@]}" install -y -q --no-install-recommends "${missing[@]}"
fi

# The page's packages (only when the page exists and node_modules is stale).
if [ -f package.json ]; then
  if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ] || [ package.json -nt node_modules/.package-lock.json ]; then
    if [ -f package-lock.json ]; then npm ci --no-audit --no-fund; else npm install --no-audit --no-fund; fi
  fi
fi
