#!/usr/bin/env bash
# Runs image_job_dump twice under valgrind, the image decoder process traced
# too: no byte the decoder sends may be uninitialised, no use of one may
# happen in the program, and the two runs must print the same jobs.
#   image_uninitialised_bytes.sh DUMP_PROGRAM WORK_DIR
set -uo pipefail
dump=$1 work=$2
if ! command -v valgrind >/dev/null 2>&1; then
  echo "FAIL: valgrind is not installed (run scripts/setup.sh)" >&2
  exit 1
fi
rm -rf "$work"
mkdir -p "$work"
for run in 1 2; do
  mkdir -p "$work/$run"
  # Qt's readers compute with bytes they never wrote while they decode (the
  # reason for this test): inside the decoder only what it sends counts.
  if ! valgrind -q --trace-children=yes --log-file="$work/$run/valgrind.%p" \
       "$dump" >"$work/$run/jobs.txt" 2>"$work/$run/stderr.txt"; then
    echo "FAIL: run $run ended with an error" >&2
    cat "$work/$run/stderr.txt" >&2
    exit 1
  fi
done
failed=0
for log in "$work"/*/valgrind.*; do
  if grep -q "image_job_dump" "$log" && grep -q "==[0-9]*== [A-Z]" "$log"; then
    echo "FAIL: valgrind reported in the program ($log):" >&2
    cat "$log" >&2
    failed=1
  fi
  if grep -q "points to uninitialised byte" "$log"; then
    echo "FAIL: the decoder sent uninitialised bytes ($log):" >&2
    cat "$log" >&2
    failed=1
  fi
done
if ! cmp -s "$work/1/jobs.txt" "$work/2/jobs.txt"; then
  echo "FAIL: the two runs printed different jobs:" >&2
  diff "$work/1/jobs.txt" "$work/2/jobs.txt" >&2
  failed=1
fi
cat "$work/1/jobs.txt"
exit $failed
