#!/usr/bin/env bash
# Runs every suite in the plain build, then the C++ suites once more in the
# sanitizer build (AddressSanitizer, LeakSanitizer, UndefinedBehaviorSanitizer);
# the page and whole-program suites run in the plain build only. Meant to run
# inside scripts/with-services.sh; extra arguments go to both ctest runs.
# SANITIZE=0 skips the second run.
#
# A skipped test is never a pass: each run names every skipped test with its
# reason. Under CI=true (as .ci/run sets) a run also fails when any test was
# skipped, or when a suite listed in tests/required-suites.txt is not
# registered (checked when no arguments narrow the run).
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
SANITIZE_DIR=${SANITIZE_DIR:-build-sanitize}
REQUIRED=tests/required-suites.txt
ci=0
[ "${CI:-}" = true ] && ci=1
narrowed=0
[ $# -gt 0 ] && narrowed=1

# The output of test $2 in the last run of build $1, as CTest logged it.
test_output() {
  awk -v name="$2" '
    $0 ~ "^[0-9]+/[0-9]+ Test: " name "$" { found = 1; next }
    found && !on && /^Output:$/ { getline; on = 1; next }
    on && /^<end of output>$/ { exit }
    on { print }
  ' "$1/Testing/Temporary/LastTest.log" 2>/dev/null
}

# Names each skipped test of the run whose ctest output is in $2; fails under CI.
check_skips() {
  local dir=$1 out=$2 names name reason count=0
  names=$(sed -n '/^The following tests did not run:/,/^$/p' "$out" | sed -nE 's/^[[:space:]]+[0-9]+ - (.+) \((Skipped|Not Run|Disabled)\)$/\1/p')
  [ -z "$names" ] && return 0
  echo "== Skipped in $dir (a skipped test proved nothing):"
  while IFS= read -r name; do
    count=$((count + 1))
    reason=$(test_output "$dir" "$name" | grep -iE '(^|[^a-z])skipped:' | sed -E 's/^.*[Ss][Kk][Ii][Pp][Pp][Ee][Dd]: //' | head -5)
    echo "   $name: ${reason:-no reason given (see $dir/Testing/Temporary/LastTest.log)}"
  done <<<"$names"
  if [ "$ci" = 1 ]; then
    echo "FAILED: CI allows no skipped test, and $count were skipped in $dir" >&2
    return 1
  fi
  return 0
}

# Checks that every required suite (but those labelled as in $2) is registered in build $1.
check_registered() {
  local dir=$1 leave_out=$2 registered missing=() name label
  [ "$narrowed" = 1 ] && return 0
  registered=$(ctest --test-dir "$dir" -N 2>/dev/null | sed -nE 's/^[[:space:]]*Test +#[0-9]+: (.+)$/\1/p')
  while read -r name label; do
    case "$name" in ''|'#'*) continue ;; esac
    if [ -n "$leave_out" ] && [[ "$label" =~ $leave_out ]]; then continue; fi
    grep -qxF "$name" <<<"$registered" || missing+=("$name")
  done <"$REQUIRED"
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Required suites not registered in $dir: ${missing[*]}" >&2
  echo "  (a tool missing when $dir was configured, or a suite renamed or removed: see $REQUIRED)" >&2
  if [ "$ci" = 1 ]; then
    echo "FAILED: CI runs every required suite" >&2
    return 1
  fi
  return 0
}

# ctest in build $1 with the remaining arguments, then both checks.
run_ctest() {
  local dir=$1 leave_out=$2 out rc
  shift 2
  out=$(mktemp)
  ctest --test-dir "$dir" --output-on-failure "$@" 2>&1 | tee "$out"
  rc=${PIPESTATUS[0]}
  check_skips "$dir" "$out" || rc=1
  check_registered "$dir" "$leave_out" || rc=1
  rm -f "$out"
  return "$rc"
}

status=0
run_ctest "$BUILD_DIR" "" "$@" || status=1

if [ "${SANITIZE:-1}" != 0 ]; then
  # Any report fails its test at once; leaks are checked at exit, except those
  # that third-party libraries keep (scripts/sanitizers/lsan.supp).
  export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:strict_init_order=1"
  export LSAN_OPTIONS="suppressions=$PWD/scripts/sanitizers/lsan.supp:print_suppressions=0"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
  # The MinGW cross builds (label mingw) are not registered in that tree: their
  # objects carry no sanitizer, and they would only run a second time; nor is
  # the valgrind run (label valgrind), which cannot trace sanitized programs.
  run_ctest "$SANITIZE_DIR" '^(page|e2e|mingw|valgrind)$' -LE '^(page|e2e)$' "$@" || status=1
elif [ "$ci" = 1 ]; then
  echo "FAILED: CI runs the sanitizer tree too (SANITIZE=0 is not allowed under CI=true)" >&2
  status=1
fi
exit $status
