#!/usr/bin/env bash
# Installs what is missing, builds the page and the program (no test suite:
# scripts/test.sh builds those), and starts Mirevale Printer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD_TARGETS=mirevale-printer bash scripts/build.sh
# Qt WebEngine refuses to start as root without its sandbox switched off.
if [ "$(id -u)" -eq 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
exec "${BUILD_DIR:-build}/mirevale-printer" "$@"
