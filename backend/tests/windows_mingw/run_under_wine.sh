#!/usr/bin/env bash
# Runs a Windows test program under Wine in a prefix of its own, made fresh for
# this run and removed afterwards with the Wine processes that served it. No
# display is used, and Wine is kept from offering its .NET and HTML add-ons.
# A missing Wine fails the run with a message.
#   run_under_wine.sh WINE_LOADER PROGRAM.exe [ARGS...]
set -uo pipefail
loader=$1 program=$2
shift 2
if [ ! -x "$loader" ]; then
  echo "FAIL: the Wine loader $loader is not installed (package wine64; run scripts/setup.sh)" >&2
  exit 1
fi
server=$(dirname "$loader")/wineserver
if [ ! -f "$program" ]; then
  echo "FAIL: $program was not built (see the test windows_wine_build)" >&2
  exit 1
fi

# Wine names files on the Unix side in the character set of the caller's
# locale: under LANG=C (ASCII), or a UTF-8 locale that is not installed (glibc
# then falls back to C), "José" or "张三" cannot be a file name at all. C.UTF-8
# is built into the C library, so it is there on every machine.
export LC_ALL=C.UTF-8 LANG=C.UTF-8
unset LANGUAGE

WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/mirevale-wine.XXXXXX")
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
finish() {
  "$server" -k >/dev/null 2>&1
  "$server" -w >/dev/null 2>&1
  rm -rf "$WINEPREFIX"
}
trap finish EXIT

# The prefix first, so that its one-time set-up (a few seconds, and a line
# about rundll32 that means nothing here) stays apart from the tests' output.
start=$(date +%s%N)
"$loader" cmd /c exit >/dev/null 2>&1
echo "wine prefix ready in $((($(date +%s%N) - start) / 1000000)) ms"
"$loader" "$program" --gtest_color=no "$@"
