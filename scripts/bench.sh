#!/usr/bin/env bash
# Builds the image encoding benchmark (optimised, tests off) into build-bench/
# and runs it. Extra arguments go to the benchmark program, for example
#   bash scripts/bench.sh --benchmark_filter=Streaming
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH_DIR=${BENCH_DIR:-build-bench}
if [ ! -f "$BENCH_DIR/build.ninja" ]; then
  cmake -S . -B "$BENCH_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIREVALE_BUILD_TESTS=OFF -DMIREVALE_BUILD_BENCH=ON
fi
cmake --build "$BENCH_DIR" --target image_bench --parallel "$(nproc)"
exec "$BENCH_DIR/image_bench" "$@"
