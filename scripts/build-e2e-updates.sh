#!/usr/bin/env bash
# Builds a second, test-only copy of the program whose update address is a
# loopback origin, so that the update journey (tests/e2e/updates.mjs) can play
# the update store with scripts/job-server.py. Only the page and the program
# target are built, into build-e2e-updates/ and dist-e2e-updates/; build/ and
# dist/ keep the default address. The port is chosen once per build folder,
# outside the kernel's range for outgoing connections, and kept in its CMake
# cache, where the journey reads it back.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=build-e2e-updates
DIST_DIR=dist-e2e-updates

base=$(sed -n 's/^DEFAULT_UPDATE_BASE_URL:STRING=//p' "$BUILD_DIR/CMakeCache.txt" 2>/dev/null || true)
if [ -z "$base" ]; then
  port=$(python3 - <<'EOF'
import random, socket
for _ in range(100):
    port = random.randint(20000, 32000)
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            continue
    print(port)
    break
EOF
)
  base="http://127.0.0.1:$port"
fi

# The main build has type-checked the page already. The page folder is only
# replaced when the page changed, so that an unchanged page is not packed and
# compiled into the program again.
next="$BUILD_DIR/page-next"
mkdir -p "$BUILD_DIR"
VITE_UPDATE_BASE_URL="$base" npx --no-install vite build --logLevel warn --outDir "$next" --emptyOutDir
if diff -rq "$next" "$DIST_DIR" > /dev/null 2>&1; then
  rm -rf "$next"
else
  rm -rf "$DIST_DIR"
  mv "$next" "$DIST_DIR"
fi
cmake -S . -B "$BUILD_DIR" -G Ninja -DMIREVALE_WERROR=ON -DMIREVALE_BUILD_TESTS=OFF -DMIREVALE_BUILD_BENCH=OFF \
  -DDEFAULT_UPDATE_BASE_URL="$base" -DMIREVALE_DIST_DIR="$PWD/$DIST_DIR" > /dev/null
cmake --build "$BUILD_DIR" --parallel "$(nproc)" --target mirevale-printer
