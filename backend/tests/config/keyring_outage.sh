#!/usr/bin/env bash
# Runs a command twice, each time on a private session bus of its own, so the
# shared keyring of the test run is never locked:
#   locked: a keyring that holds the test key but was started locked, with no
#     display for an unlock prompt (as after an automatic login); afterwards it
#     is unlocked again and must still hold the key.
#   absent: a bus with no Secret Service on it and none to start.
#   prompting (only when asked for, MIREVALE_KEYRING_STATES): a locked keyring
#     that holds another program's entry but none for ours, whose unlock prompt
#     shows on the caller's display; afterwards it must still hold no key of
#     ours (a prompt dismissed takes nothing) and the other entry.
#   restart (only when asked for): a locked keyring that holds the key, whose
#     unlock prompt shows on the caller's display and opens with the password
#     in MIREVALE_KEYRING_PASSWORD; afterwards it must still hold the key.
#   leave (only when asked for): as restart, but holding no key of ours; the
#     command saves MIREVALE_KEYRING_KEY through the prompt, and afterwards the
#     keyring must hold it.
# The command learns the state from MIREVALE_KEYRING_STATE and the entry from
# MIREVALE_KEYRING_SERVER and MIREVALE_KEYRING_ACCOUNT (the caller may choose
# them; by default a test entry). It keeps the caller's display: only the bus,
# and so the keyring and its prompt, run without one.
# Usage: keyring_outage.sh COMMAND [ARGUMENT...]
set -euo pipefail

if [ -z "${MIREVALE_KEYRING_INNER:-}" ]; then
  status=0
  for state in ${MIREVALE_KEYRING_STATES:-locked absent}; do
    echo "== credential store $state"
    MIREVALE_KEYRING_INNER=outer MIREVALE_KEYRING_STATE=$state bash "$0" "$@" || status=1
  done
  exit $status
fi
state=$MIREVALE_KEYRING_STATE

if [ "${MIREVALE_KEYRING_INNER}" = outer ]; then
  work=$(mktemp -d /tmp/mirevale-keyring.XXXXXX)
  chmod 700 "$work"
  trap 'rm -rf "$work"' EXIT
  bus_args=()
  if [ "$state" = absent ]; then
    # A session bus that knows no services to start on demand.
    cat >"$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$work</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
    bus_args=(--config-file="$work/bus.conf")
  fi
  # Without a display the keyring's unlock prompt cannot be shown.
  env -u DISPLAY -u WAYLAND_DISPLAY MIREVALE_KEYRING_INNER=inner MIREVALE_KEYRING_WORK="$work" \
    MIREVALE_KEYRING_DISPLAY="${DISPLAY:-}" dbus-run-session "${bus_args[@]}" -- bash "$0" "$@"
  exit $?
fi

export MIREVALE_KEYRING_SERVER=${MIREVALE_KEYRING_SERVER:-mirevale-printer-test}
export MIREVALE_KEYRING_ACCOUNT=${MIREVALE_KEYRING_ACCOUNT:-venue-key-outage-$$}
export MIREVALE_KEYRING_KEY="${MIREVALE_KEYRING_KEY:-stored-key-$$}"
run() { if [ -n "$MIREVALE_KEYRING_DISPLAY" ]; then DISPLAY=$MIREVALE_KEYRING_DISPLAY "$@"; else "$@"; fi; }
if [ "$state" = absent ]; then
  run "$@"
  exit $?
fi

export XDG_RUNTIME_DIR="$MIREVALE_KEYRING_WORK/runtime" XDG_DATA_HOME="$MIREVALE_KEYRING_WORK/data"
mkdir -p -m 700 "$XDG_RUNTIME_DIR" "$XDG_DATA_HOME"
daemon=
has_owner() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean $1"
}
wait_owner() { for _ in $(seq 100); do has_owner "$1" && return 0; sleep 0.1; done; echo "keyring: no change on the bus" >&2; exit 1; }
start_keyring() {  # $1: unlock or locked
  if [ "$1" = unlock ] && [ -n "${MIREVALE_KEYRING_PASSWORD:-}" ]; then
    gnome-keyring-daemon --foreground --unlock --components=secrets < <(printf %s "$MIREVALE_KEYRING_PASSWORD") >/dev/null 2>&1 &
  elif [ "$1" = unlock ]; then
    gnome-keyring-daemon --foreground --unlock --components=secrets < <(echo) >/dev/null 2>&1 &
  else
    gnome-keyring-daemon --foreground --components=secrets </dev/null >/dev/null 2>&1 &
  fi
  daemon=$!
  wait_owner true
}
stop_keyring() { kill "$daemon"; wait "$daemon" 2>/dev/null || true; wait_owner false; }
trap '[ -n "$daemon" ] && kill "$daemon" 2>/dev/null' EXIT
lookup() { secret-tool lookup server "$MIREVALE_KEYRING_SERVER" user "$MIREVALE_KEYRING_ACCOUNT" type plaintext; }

other() { secret-tool lookup server mirevale-outage-other user other type plaintext; }
if [ "$state" = restart ] || [ "$state" = leave ]; then
  # A password a person can type into the prompt.
  export MIREVALE_KEYRING_PASSWORD="unlock-$$"
fi
if [ "$state" = prompting ] || [ "$state" = restart ] || [ "$state" = leave ]; then
  # The keyring's prompter is started on demand by the bus: it shows where the caller's display is.
  dbus-update-activation-environment DISPLAY="$MIREVALE_KEYRING_DISPLAY"
fi
if [ "$state" = prompting ]; then
  expected=
else
  expected=$MIREVALE_KEYRING_KEY
fi
start_keyring unlock
if [ "$state" = prompting ] || [ "$state" = leave ]; then
  printf other | secret-tool store --label=other server mirevale-outage-other user other type plaintext
else
  printf %s "$MIREVALE_KEYRING_KEY" |
    secret-tool store --label=outage server "$MIREVALE_KEYRING_SERVER" user "$MIREVALE_KEYRING_ACCOUNT" type plaintext
fi
stop_keyring
start_keyring locked
dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets/collection/login \
  org.freedesktop.DBus.Properties.Get string:org.freedesktop.Secret.Collection string:Locked | grep -q 'boolean true' ||
  { echo "keyring: the collection did not start locked" >&2; exit 1; }

status=0
run "$@" || status=$?
stop_keyring
start_keyring unlock
kept=$(lookup || true)
if [ "$kept" != "$expected" ]; then
  echo "keyring: the stored key was lost or replaced (now: '$kept', expected '$expected')" >&2
  status=1
fi
if { [ "$state" = prompting ] || [ "$state" = leave ]; } && [ "$(other || true)" != other ]; then
  echo "keyring: the other program's entry was lost" >&2
  status=1
fi
exit $status
