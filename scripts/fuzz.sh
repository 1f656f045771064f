#!/usr/bin/env bash
# Builds the image decoders' fuzz harness with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer into build-fuzz/ and runs it on a copy of its
# seed corpus (backend/fuzz/corpus). Needs clang (not part of CI).
# Arguments go to libFuzzer, for example
#   bash scripts/fuzz.sh -max_total_time=600 -rss_limit_mb=2048
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v clang++ >/dev/null 2>&1; then
  echo "clang++ is not installed; the fuzz harness is built with clang only" >&2
  exit 1
fi
FUZZ_DIR=${FUZZ_DIR:-build-fuzz}
if [ ! -f "$FUZZ_DIR/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$FUZZ_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIREVALE_BUILD_TESTS=OFF \
    -DMIREVALE_FUZZ=ON -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined,fuzzer-no-link"
fi
cmake --build "$FUZZ_DIR" --target image_decode_fuzz --parallel 4
mkdir -p "$FUZZ_DIR/corpus"
cp -n backend/fuzz/corpus/* "$FUZZ_DIR/corpus/"
"$FUZZ_DIR/image_decode_fuzz" "$FUZZ_DIR/corpus" "$@"
