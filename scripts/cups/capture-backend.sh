#!/bin/bash
# CUPS backend "capture": keeps each job instead of sending it to a device.
# For job J on queue Q it writes, in the capture folder, Q-J.args (argv, one
# per line), Q-J.type (the content type the backend received) and last Q-J.data
# (the job's bytes, renamed into place so a reader never sees half a job).
# @CAPTURE_DIR@ is filled in by cups-server.sh when it installs the backend.
set -u
CAPTURE_DIR='@CAPTURE_DIR@'

# Without arguments CUPS asks which devices the backend offers.
if [ "$#" -eq 0 ]; then
  echo 'direct capture "Unknown" "Capture backend"'
  exit 0
fi

job="$1"
queue="${PRINTER:-unknown}"
base="$CAPTURE_DIR/$queue-$job"

printf '%s\n' "$@" > "$base.args"
printf '%s\n' "${CONTENT_TYPE:-}" > "$base.type"
if [ "$#" -ge 6 ]; then
  cat -- "$6" > "$base.data.part" || exit 1
else
  cat > "$base.data.part" || exit 1
fi
mv -f -- "$base.data.part" "$base.data"
exit 0
