#!/usr/bin/env bash
# Configures and builds everything into build/ (Ninja). Extra arguments go to CMake's configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
if [ -f package.json ]; then
  npm run --silent build
fi
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DMIREVALE_WERROR=ON "$@"
fi
cmake --build "$BUILD_DIR" --parallel "$(nproc)"
