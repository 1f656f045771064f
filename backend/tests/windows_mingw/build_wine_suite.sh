#!/usr/bin/env bash
# Builds the Windows test program for Wine (wine/CMakeLists.txt) with MinGW-w64,
# configuring its tree on the first run. A missing compiler or GoogleTest source
# fails the build with a message saying which.
#   build_wine_suite.sh CMAKE SOURCE_DIR BUILD_DIR -DVAR=value...
set -euo pipefail
cmake=$1 src=$2 build=$3
shift 3
for arg in "$@"; do
  case $arg in -DMIREVALE_MINGW_CXX=*) cxx=${arg#*=} ;; -DMIREVALE_GTEST_SOURCE=*) gtest=${arg#*=} ;; esac
done
if ! command -v "${cxx:?}" >/dev/null 2>&1; then
  echo "FAIL: the MinGW-w64 compiler $cxx is not installed (package g++-mingw-w64-x86-64-posix; run scripts/setup.sh)" >&2
  exit 1
fi
if [ ! -f "${gtest:?}/CMakeLists.txt" ]; then
  echo "FAIL: no GoogleTest sources in $gtest (package googletest; run scripts/setup.sh)" >&2
  exit 1
fi
# Configured again only when the settings from the main tree changed.
settings=$(printf '%s\n' "$@")
if [ ! -f "$build/build.ninja" ] || [ "$(cat "$build/mirevale-settings" 2>/dev/null)" != "$settings" ]; then
  "$cmake" -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
  printf '%s\n' "$settings" >"$build/mirevale-settings"
fi
"$cmake" --build "$build" --parallel "${WINDOWS_BUILD_JOBS:-4}"
