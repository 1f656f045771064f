#!/usr/bin/env bash
# Builds the image benchmark (optimised, tests off) into build-bench/ and runs
# it: every path warm and with fresh memory beside a memcpy of the same
# pixels, then a summary of the ratios. Afterwards, each in a process of its
# own, the peak memory of an image job on an 11000 x 11000 PNG, on a tiny GIF
# declaring 11264 x 11776 pixels and on each of the memory tests' hostile
# files (tall, wide, huge and countless text chunks, a refused header, GIF
# and JPEG near the limit, an icon's PNG full of text, a TIFF and a WebP
# that would take gigabytes): the peak above what the process
# held before, beside its bound (512 MiB), the image decoder process's peak,
# whether a refusal came before any large allocation, and the maximum
# resident size /usr/bin/time reports. Extra arguments go to the benchmark program, for example
#   bash scripts/bench.sh --benchmark_filter=raster
# MIREVALE_BENCH_IMAGES=DIR takes the receipt-WxH.png files from DIR.
# Then each format's decode on the program's own road (a 576 x 2000 receipt in
# every format, a 256 x 256 icon); BENCH_BASE=DIR runs another build's
# image_bench (its build-bench folder, built from another commit) on the same
# files right after, three times each in turn, so two builds are compared
# side by side on one machine state; a mode the other build lacks is skipped
# for it, with a line saying so.
#   bash scripts/bench.sh --bursts runs scripts/bench-bursts.sh instead.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = --bursts ]; then
  shift
  exec bash scripts/bench-bursts.sh "$@"
fi
BENCH_DIR=${BENCH_DIR:-build-bench}
if [ ! -f "$BENCH_DIR/build.ninja" ]; then
  cmake -S . -B "$BENCH_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIREVALE_BUILD_TESTS=OFF -DMIREVALE_BUILD_BENCH=ON
fi
cmake --build "$BENCH_DIR" --target image_bench mirevale-image-decoder --parallel "$(nproc)"
"$BENCH_DIR/image_bench" "$@"

echo
echo "Each format's decode on its road (median of 9; the decoder process's start included):"
formats="$BENCH_DIR/formats"
mkdir -p "$formats"
"$BENCH_DIR/image_bench" --make-formats "$formats"
# Whether the other build's image_bench has a mode: one that lacks it hands
# the option to the benchmark library, which calls it unrecognised.
base_has_mode() {
  local said
  said=$("$BENCH_BASE/image_bench" "$1" /nonexistent-bench-probe 2>&1 >/dev/null || true)
  [[ "$said" != *"unrecognized command-line flag: $1"* ]]
}
base_decode=0
if [ -n "${BENCH_BASE:-}" ]; then
  if base_has_mode --decode-files; then
    base_decode=1
  else
    echo "  $BENCH_BASE: its image_bench has no --decode-files; this build's figures alone"
  fi
fi
for round in 1 2 3; do
  echo "  this build, round $round:"
  "$BENCH_DIR/image_bench" --decode-files "$formats"/* | sed 's/^/    /'
  if [ "$base_decode" = 1 ]; then
    echo "  $BENCH_BASE, round $round:"
    MIREVALE_IMAGE_DECODER="$BENCH_BASE/mirevale-image-decoder" "$BENCH_BASE/image_bench" --decode-files "$formats"/* |
      sed 's/^/    /'
  fi
done

echo
echo "The decoder process's readers against Qt's, in one process:"
"$BENCH_DIR/image_bench" --readers-vs-qt

echo
echo "An interlaced PNG's decode after its step's cancel (11300 x 11300):"
interlaced="$BENCH_DIR/interlaced-11300x11300.png"
[ -f "$interlaced" ] || "$BENCH_DIR/image_bench" --make-interlaced-png 11300 11300 "$interlaced"
"$BENCH_DIR/image_bench" --cancel-latency "$interlaced"

echo
echo "Peak memory of one image job (thermal Base64 path, each in a fresh process):"
large="$BENCH_DIR/large-11000x11000.png"
bomb="$BENCH_DIR/bomb-11264x11776.gif"
[ -f "$large" ] || "$BENCH_DIR/image_bench" --make-png 11000 11000 "$large"
"$BENCH_DIR/image_bench" --make-gif 11264 11776 "$bomb"
hostile="$BENCH_DIR/hostile"
mkdir -p "$hostile"
"$BENCH_DIR/image_bench" --make-hostile "$hostile"
for file in "$large" "$bomb" "$hostile"/*; do
  if [ -x /usr/bin/time ]; then
    /usr/bin/time -f "  maximum resident size %M KiB" "$BENCH_DIR/image_bench" --peak-job "$file" 2>&1 >/dev/null
  else
    "$BENCH_DIR/image_bench" --peak-job "$file" 2>&1 >/dev/null
  fi
done
