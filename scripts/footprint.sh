#!/usr/bin/env bash
# Prints the memory the running program holds (PSS of the main process and
# its web engine processes), idle with the print service polling a loopback
# job server and the window hidden to the tray (--visible: shown), with the
# polls counted meanwhile. Builds first when needed. Arguments go to
# scripts/footprint.py.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -x "${BUILD_DIR:-build}/mirevale-printer" ] || bash scripts/build.sh
exec xvfb-run -a -s "-screen 0 1400x1000x24" dbus-run-session -- \
  bash scripts/with-services.sh python3 scripts/footprint.py --program "${BUILD_DIR:-build}/mirevale-printer" "$@"
