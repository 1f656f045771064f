#!/usr/bin/env bash
# Compiles every Windows-only source with MinGW-w64 against its Win32 headers:
# each *_windows.cpp under backend/src and every .cpp in platform/windows, found
# here on each run so that a new file is covered without further work. Files
# that include Qt see the Linux Qt headers (a compile check: nothing is linked).
# Any file that does not compile, or a missing compiler, fails the run.
#   compile_windows_sources.sh CXX SOURCE_ROOT OUT_DIR COMPILER_FLAGS...
set -uo pipefail
cxx=$1 root=$2 out=$3
shift 3

if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "FAIL: the MinGW-w64 compiler $cxx is not installed (package g++-mingw-w64-x86-64-posix; run scripts/setup.sh)" >&2
  exit 1
fi

mapfile -t files < <(cd "$root" && { find backend/src -name '*_windows.cpp'; find backend/src/lib/platform/windows -name '*.cpp'; } | sort -u)
if [ ${#files[@]} -eq 0 ]; then
  echo "FAIL: no Windows source found under $root/backend/src" >&2
  exit 1
fi

rm -rf "$out"
mkdir -p "$out/logs"
jobs=${WINDOWS_COMPILE_JOBS:-4}

# One compiler per file, a few at a time; each writes its own log.
compile() {
  local rel=$1 log=$out/logs/${1//\//_}.log
  if "$cxx" "${@:2}" -c "$root/$rel" -o "$out/${rel//\//_}.o" >"$log" 2>&1; then
    echo ok >>"$log.status"
  else
    echo failed >>"$log.status"
  fi
}
running=0
for rel in "${files[@]}"; do
  compile "$rel" "$@" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

failed=0
for rel in "${files[@]}"; do
  log=$out/logs/${rel//\//_}.log
  if [ "$(cat "$log.status" 2>/dev/null)" = ok ]; then
    echo "compiled: $rel"
  else
    echo "FAILED:   $rel"
    cat "$log"
    failed=$((failed + 1))
  fi
done
echo "${#files[@]} Windows sources, $failed failed"
[ "$failed" -eq 0 ]
