#!/usr/bin/env bash
# Runs image_job_dump (its small files and the directories given) once under
# valgrind, the image decoder process traced too, and once without it. Fails
# on any report of an uninitialised value in either process, whatever its
# kind ("Conditional jump or move depends on uninitialised value(s)", "Use of
# uninitialised value", "points to uninitialised byte(s)"...), on any other
# report in the program, and when the two runs print different jobs. A
# second valgrind run would see nothing the first did not: a byte that
# differs from run to run is what image_heap_fill looks for, under two
# fills. Each run is split into parts that run at once (job_dump_parts.sh).
#   image_uninitialised_bytes.sh DUMP_PROGRAM WORK_DIR [DIR...]
set -uo pipefail
dump=$1 work=$2
shift 2
source "$(dirname "$0")/job_dump_parts.sh"
if ! command -v valgrind >/dev/null 2>&1; then
  echo "FAIL: valgrind is not installed (run scripts/setup.sh)" >&2
  exit 1
fi
rm -rf "$work"
mkdir -p "$work"
split_into_slices "$work" "$@"
for part in built slices; do
  start_parts "$work/1" $part valgrind -q --trace-children=yes --log-file="$work/1/valgrind.%p" "$dump" --small
  start_parts "$work/2" $part "$dump" --small
done
wait
for run in 1 2; do
  if ! join_parts "$work/$run"; then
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
  elif grep -qi "uninitialised" "$log"; then
    echo "FAIL: valgrind saw an uninitialised value in the image decoder ($log):" >&2
    cat "$log" >&2
    failed=1
  fi
done
if grep -q "image decoder could not be started" "$work/1/jobs.txt"; then
  echo "FAIL: the image decoder did not start (MIREVALE_IMAGE_DECODER)" >&2
  failed=1
fi
if ! cmp -s "$work/1/jobs.txt" "$work/2/jobs.txt"; then
  echo "FAIL: the two runs printed different jobs:" >&2
  diff "$work/1/jobs.txt" "$work/2/jobs.txt" >&2
  failed=1
fi
grep -E ": (printed|refused)" "$work/1/jobs.txt"
exit $failed
