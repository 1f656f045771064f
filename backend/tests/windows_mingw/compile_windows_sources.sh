#!/usr/bin/env bash
# Compiles every source a Windows build compiles with MinGW-w64 against its
# Win32 headers: the list the CMake files select for Windows (written at
# configure time, so a new file is covered without further work), sources the
# build writes included. Files that include Qt or another library with no
# Windows build here see its Linux headers: they are compiled, not linked.
# The objects are then put together as far as that allows: any symbol of the
# program's own (namespace mirevale) that one of them needs and none defines
# fails the run, as it would fail the Windows link.
# Any file that does not compile, a missing generated source, or a missing
# compiler fails the run.
#   compile_windows_sources.sh CXX SOURCE_LIST OUT_DIR COMPILER_FLAGS...
# WINDOWS_COMPILE_LAUNCHER (ccache, say) runs in front of the compiler when set.
set -uo pipefail
cxx=$1 list=$2 out=$3
shift 3

if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "FAIL: the MinGW-w64 compiler $cxx is not installed (package g++-mingw-w64-x86-64-posix; run scripts/setup.sh)" >&2
  exit 1
fi
nm=${cxx%g++*}nm
if ! command -v "$nm" >/dev/null 2>&1; then
  echo "FAIL: $nm is not installed (package binutils-mingw-w64-x86-64)" >&2
  exit 1
fi

mapfile -t files < <(grep -v '^$' "$list")
if [ ${#files[@]} -eq 0 ]; then
  echo "FAIL: the list of Windows sources $list is empty" >&2
  exit 1
fi

rm -rf "$out"
mkdir -p "$out/logs"
jobs=${WINDOWS_COMPILE_JOBS:-4}
launcher=()
[ -n "${WINDOWS_COMPILE_LAUNCHER:-}" ] && launcher=("$WINDOWS_COMPILE_LAUNCHER")

name_of() { local n=${1#/}; echo "${n//\//_}"; }

# One compiler per file, a few at a time; each writes its own log.
compile() {
  local src=$1 name log
  name=$(name_of "$1")
  log=$out/logs/$name.log
  if [ ! -f "$src" ]; then
    echo "not there: the build writes it; build the program first" >"$log"
    echo failed >"$log.status"
  elif "${launcher[@]}" "$cxx" "${@:2}" -c "$src" -o "$out/$name.o" >"$log" 2>&1; then
    echo ok >"$log.status"
  else
    echo failed >"$log.status"
  fi
}
running=0
for src in "${files[@]}"; do
  compile "$src" "$@" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

failed=0
for src in "${files[@]}"; do
  log=$out/logs/$(name_of "$src").log
  if [ "$(cat "$log.status" 2>/dev/null)" = ok ]; then
    echo "compiled: $src"
  else
    echo "FAILED:   $src"
    cat "$log"
    failed=$((failed + 1))
  fi
done
echo "${#files[@]} Windows sources, $failed failed"
[ "$failed" -eq 0 ] || exit 1

# The program's own symbols, demangled: what the objects define, and what
# they need.
own='^(vtable for |typeinfo for |typeinfo name for |VTT for |(non-)?virtual thunk to )?mirevale::'
"$nm" -C --defined-only "$out"/*.o 2>/dev/null | awk 'NF >= 3 { $1 = ""; $2 = ""; sub(/^  /, ""); print }' |
  grep -E "$own" | sort -u >"$out/defined.txt"
"$nm" -C --undefined-only "$out"/*.o 2>/dev/null | awk '$1 == "U" { $1 = ""; sub(/^ /, ""); print }' |
  grep -E "$own" | sort -u >"$out/needed.txt"
comm -13 "$out/defined.txt" "$out/needed.txt" >"$out/undefined.txt"
if [ -s "$out/undefined.txt" ]; then
  echo "FAIL: the Windows objects need $(wc -l <"$out/undefined.txt") symbols of the program's own that none defines:"
  cat "$out/undefined.txt"
  exit 1
fi
echo "linked as far as the libraries here allow: $(wc -l <"$out/needed.txt") symbols of the program's own needed, all defined"
