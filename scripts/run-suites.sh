#!/usr/bin/env bash
# Runs every suite in the plain build, then the C++ suites once more in the
# sanitizer build (AddressSanitizer, LeakSanitizer, UndefinedBehaviorSanitizer);
# the page and whole-program suites run in the plain build only. Meant to run
# inside scripts/with-services.sh; extra arguments go to both ctest runs.
# SANITIZE=0 skips the second run.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
SANITIZE_DIR=${SANITIZE_DIR:-build-sanitize}

status=0
ctest --test-dir "$BUILD_DIR" --output-on-failure "$@" || status=1

if [ "${SANITIZE:-1}" != 0 ]; then
  # Any report fails its test at once; leaks are checked at exit, except those
  # that third-party libraries keep (scripts/sanitizers/lsan.supp).
  export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:strict_init_order=1"
  export LSAN_OPTIONS="suppressions=$PWD/scripts/sanitizers/lsan.supp:print_suppressions=0"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
  ctest --test-dir "$SANITIZE_DIR" --output-on-failure -LE '^(page|e2e)$' "$@" || status=1
fi
exit $status
