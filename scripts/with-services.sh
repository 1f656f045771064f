#!/usr/bin/env bash
# Runs a command with the test services up: an unlocked Secret Service on the
# current session bus and a private CUPS server with capture queues. Meant to run
# inside dbus-run-session. Stops both at the end and passes the command's status on.
set -uo pipefail
cd "$(dirname "$0")/.."

SERVICES_DIR=$(mktemp -d /tmp/mirevale-svc.XXXXXX)
chmod 700 "$SERVICES_DIR"
pids=()
cleanup() {
  [ -f scripts/cups-server.sh ] && bash scripts/cups-server.sh stop "$SERVICES_DIR/cups" >/dev/null 2>&1
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  rm -rf "$SERVICES_DIR"
}
trap cleanup EXIT

# Secret Service: a fresh keyring unlocked with a one-newline password (empty
# input would leave it locked).
export XDG_RUNTIME_DIR="$SERVICES_DIR/runtime" XDG_DATA_HOME="$SERVICES_DIR/data"
mkdir -p -m 700 "$XDG_RUNTIME_DIR" "$XDG_DATA_HOME"
(echo | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1) &
pids+=($!)
keyring_up=0
for _ in $(seq 100); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; then
    keyring_up=1
    break
  fi
  sleep 0.1
done
# The suites count on these services: without one they would only fail one by one.
if [ "$keyring_up" != 1 ]; then
  echo "with-services.sh: no Secret Service on the session bus after 10 s (is this inside dbus-run-session?" \
       "is gnome-keyring installed?)" >&2
  exit 1
fi

# Private CUPS server with capture queues; exports CUPS_SERVER and MIREVALE_CAPTURE_DIR.
if [ -f scripts/cups-server.sh ]; then
  if ! cups_env=$(bash scripts/cups-server.sh start "$SERVICES_DIR/cups"); then
    echo "with-services.sh: the private CUPS server did not start (the reason is above)" >&2
    exit 1
  fi
  eval "$cups_env"
fi

export QTWEBENGINE_DISABLE_SANDBOX=1
"$@"
