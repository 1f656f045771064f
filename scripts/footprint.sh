#!/usr/bin/env bash
# Runs the real program with the print service polling a loopback job server,
# once it has printed that server's 50 orders (--orders N), and prints the CPU
# share of its processes with the window shown, then with the window hidden to
# the tray (--visible: shown throughout) their memory (PSS of the main process
# and its web engine processes), their CPU share, and the polls counted
# meanwhile. Builds the program first when needed. Arguments go to
# scripts/footprint.py. A tray host (trayer) runs on the display, so that the
# window really hides.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -x "${BUILD_DIR:-build}/mirevale-printer" ] || BUILD_TARGETS=mirevale-printer bash scripts/build.sh
exec xvfb-run -a -s "-screen 0 1400x1000x24" dbus-run-session -- \
  bash scripts/with-services.sh python3 scripts/footprint.py --program "${BUILD_DIR:-build}/mirevale-printer" "$@"
