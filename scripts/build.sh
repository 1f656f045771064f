#!/usr/bin/env bash
# Builds the page into dist/ and then everything else into build/ (Ninja); the
# program packs dist/ at build time, so the page comes first. Extra arguments go
# to CMake's configure step. DEFAULT_UPDATE_BASE_URL, when set, is where both
# the page and the backend look for updates. BUILD_TARGETS (space-separated)
# builds only those targets (scripts/run.sh: the program alone); by default
# everything, test suites included.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
UPDATE_BASE_URL=${DEFAULT_UPDATE_BASE_URL:-https://updates.mirevale.invalid}
if [ -f package.json ]; then
  for tool in node npm; do
    command -v "$tool" >/dev/null 2>&1 ||
      { echo "build.sh: $tool is not on PATH, so the page cannot be built (scripts/setup.sh installs Node.js)" >&2; exit 1; }
  done
  VITE_UPDATE_BASE_URL="$UPDATE_BASE_URL" npm run --silent build
fi
if [ ! -f "$BUILD_DIR/build.ninja" ] || [ -n "${DEFAULT_UPDATE_BASE_URL:-}" ] || [ $# -gt 0 ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DMIREVALE_WERROR=ON -DDEFAULT_UPDATE_BASE_URL="$UPDATE_BASE_URL" "$@"
fi
targets=()
for target in ${BUILD_TARGETS:-}; do targets+=(--target "$target"); done
cmake --build "$BUILD_DIR" --parallel "$(nproc)" "${targets[@]}"
