#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test suite, then
# the C++ suites again in the sanitizer build (scripts/run-suites.sh).
# Extra arguments go to ctest (for example: -L cups, -R config_tests).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# Everything, test suites included (scripts/run.sh builds the program alone).
BUILD_TARGETS= bash scripts/build.sh
# The copy of the program whose update address is a loopback origin, for the
# update journey (e2e_journey_updates).
bash scripts/build-e2e-updates.sh
# A second tree with AddressSanitizer and UndefinedBehaviorSanitizer for the C++
# suites (SANITIZE=0 skips it).
SANITIZE_DIR=${SANITIZE_DIR:-build-sanitize}
if [ "${SANITIZE:-1}" != 0 ]; then
  if [ ! -f "$SANITIZE_DIR/build.ninja" ]; then
    cmake -S . -B "$SANITIZE_DIR" -G Ninja -DMIREVALE_WERROR=ON -DMIREVALE_SANITIZE=ON -DMIREVALE_BUILD_BENCH=OFF
  fi
  cmake --build "$SANITIZE_DIR" --parallel "$(nproc)"
fi
BUILD_DIR=${BUILD_DIR:-build}
# A display, a session bus with an unlocked Secret Service, and a private CUPS
# server, all torn down at the end (see scripts/with-services.sh).
exec xvfb-run -a -s "-screen 0 1400x1000x24" dbus-run-session -- \
  bash scripts/with-services.sh bash scripts/run-suites.sh "$@"
