#!/usr/bin/env bash
# A private CUPS server for the tests, isolated from any system one.
#   cups-server.sh start DIR   sets up DIR, starts cupsd, creates the queues and
#                             prints "export ..." lines for eval
#   cups-server.sh stop DIR   stops that cupsd (SIGTERM by pid, bounded wait)
# MIREVALE_CUPSD_CONF adds lines to cupsd.conf, separated by "|" (e.g.
# "PreserveJobHistory No|MaxHoldTime 2").
# Queues: raw POS80, Kitchen, Bar and E2E, and OfficePDF with cups-filters' Generic
# PDF driver for PDF options. Every queue hands its jobs to the capture backend,
# which writes them to $MIREVALE_CAPTURE_DIR (see scripts/cups/capture-backend.sh).
# Filters (pdftopdf for OfficePDF) run as the filter user, not as root: start
# makes DIR and the folders above it that the caller owns passable for that
# user's group, and refuses to start when the filter user still cannot reach
# the filters or the spool.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

usage() { echo "usage: $0 start|stop DIR" >&2; exit 2; }
[ "$#" -eq 2 ] || usage
cmd="$1"
dir="$2"

# True while the process exists and is not a zombie (kill -0 succeeds on zombies).
alive() {
  local pid="$1" state
  [ -r "/proc/$pid/stat" ] || return 1
  state=$(sed -E 's/^[0-9]+ \(.*\) (.).*/\1/' "/proc/$pid/stat" 2>/dev/null) || return 1
  [ "$state" != "Z" ] && [ "$state" != "X" ]
}

stop_server() {
  local pidfile="$dir/cupsd.pid" pid
  [ -f "$pidfile" ] || return 0
  pid=$(cat "$pidfile")
  if alive "$pid"; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 100); do alive "$pid" || break; sleep 0.05; done
    if alive "$pid"; then kill -KILL "$pid" 2>/dev/null || true; fi
  fi
  rm -f "$pidfile"
}

# cupsd runs filters as this user and group when it runs as root.
FILTER_USER=lp
FILTER_GROUP=lp

# Lets the filter group pass (search, not list) through every folder from $1 up
# to / that the filter user cannot pass yet and that we own: a private 0700
# temporary folder above DIR would otherwise make every filter fail with
# "execv failed: Permission denied" while raw queues still work.
open_path_for_filters() {
  local d="$1"
  while [ "$d" != / ]; do
    if ! runuser -u "$FILTER_USER" -- test -x "$d" 2>/dev/null && [ -O "$d" ]; then
      chgrp "$FILTER_GROUP" "$d" && chmod g+x "$d"
    fi
    d="$(dirname "$d")"
  done
}

# Fails the start with the reason when the filter user cannot run a filter or
# reach the spool, instead of letting every PDF job end "Filter failed".
check_filter_access() {
  local where
  for where in "$dir/bin/filter/pdftopdf" "$dir/spool"; do
    if ! runuser -u "$FILTER_USER" -- test -x "$where" 2>/dev/null; then
      echo "cups-server.sh: the filter user $FILTER_USER cannot reach $where, so filters such as pdftopdf cannot run" \
           "(a folder on the way is closed to it: ls -ld each folder of the path)" >&2
      return 1
    fi
  done
}

start_server() {
  mkdir -p "$dir"
  dir="$(cd "$dir" && pwd)"
  local as_root=0
  [ "$(id -u)" -eq 0 ] && as_root=1
  local sock="$dir/cups.sock"
  if [ "${#sock}" -ge 107 ]; then
    echo "cups-server.sh: socket path too long (${#sock} bytes): $sock" >&2
    exit 1
  fi
  local capture="$dir/capture"
  mkdir -p "$dir/root/ppd" "$dir/spool/tmp" "$dir/cache" "$dir/state" "$dir/log" "$dir/bin/backend" "$capture"
  chmod 700 "$capture"
  # The spool as cupsd keeps it: its filter group may pass, nobody else.
  if [ "$as_root" = 1 ]; then
    chgrp "$FILTER_GROUP" "$dir/spool"
    chmod 710 "$dir/spool"
  else
    chmod 700 "$dir/spool"
  fi

  # Backends must be root-owned and not writable by group or others; mode 0700
  # makes CUPS run the backend as root, so it can write the capture folder.
  sed "s|@CAPTURE_DIR@|$capture|" "$here/cups/capture-backend.sh" > "$dir/bin/backend/capture"
  chown root:root "$dir/bin" "$dir/bin/backend" "$dir/bin/backend/capture" 2>/dev/null || true
  chmod 755 "$dir/bin" "$dir/bin/backend"
  chmod 700 "$dir/bin/backend/capture"
  ln -sfn /usr/lib/cups/daemon "$dir/bin/daemon"
  ln -sfn /usr/lib/cups/filter "$dir/bin/filter"
  if [ "$as_root" = 1 ]; then
    open_path_for_filters "$dir"
    check_filter_access || exit 1
  fi

  cat > "$dir/cups-files.conf" <<CONF
ServerRoot $dir/root
RequestRoot $dir/spool
TempDir $dir/spool/tmp
CacheDir $dir/cache
StateDir $dir/state
ServerBin $dir/bin
ErrorLog $dir/log/error_log
AccessLog $dir/log/access_log
PageLog $dir/log/page_log
Printcap $dir/state/printcap
CONF
  if [ "$as_root" = 1 ]; then
    printf 'User %s\nGroup %s\n' "$FILTER_USER" "$FILTER_GROUP" >> "$dir/cups-files.conf"
  fi
  cat > "$dir/cupsd.conf" <<CONF
Listen $sock
Browsing No
BrowseLocalProtocols none
WebInterface No
DefaultAuthType None
ErrorPolicy abort-job
LogLevel warn
# Every request in access_log (with its operation), so that tests can count
# what the program asked.
AccessLogLevel all
<Location />
  Order allow,deny
  Allow localhost
</Location>
CONF
  if [ -n "${MIREVALE_CUPSD_CONF:-}" ]; then
    printf '%s\n' "$MIREVALE_CUPSD_CONF" | tr '|' '\n' >> "$dir/cupsd.conf"
  fi

  stop_server
  cupsd -f -c "$dir/cupsd.conf" -s "$dir/cups-files.conf" >"$dir/log/cupsd.out" 2>&1 &
  echo $! > "$dir/cupsd.pid"

  export CUPS_SERVER="$sock"
  local ready=0
  for _ in $(seq 200); do
    if [ -S "$sock" ] && lpstat -r 2>/dev/null | grep -q "scheduler is running"; then ready=1; break; fi
    alive "$(cat "$dir/cupsd.pid")" || break
    sleep 0.05
  done
  if [ "$ready" != 1 ]; then
    echo "cups-server.sh: cupsd did not become ready; see $dir/log" >&2
    stop_server
    exit 1
  fi

  for q in POS80 Kitchen Bar E2E; do
    lpadmin -p "$q" -E -v "capture:/$q"
  done
  lpadmin -p OfficePDF -E -v capture:/OfficePDF -P /usr/share/ppd/cupsfilters/Generic-PDF_Printer-PDF.ppd

  printf 'export CUPS_SERVER=%q;\n' "$sock"
  printf 'export MIREVALE_CAPTURE_DIR=%q;\n' "$capture"
}

case "$cmd" in
  start) start_server ;;
  stop) stop_server ;;
  *) usage ;;
esac
