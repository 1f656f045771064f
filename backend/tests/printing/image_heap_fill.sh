#!/usr/bin/env bash
# Runs image_job_dump twice, under two heap fill patterns: glibc fills every
# block it hands out with one byte, then with another (MALLOC_PERTURB_), and
# takes every block from its heap rather than from fresh zeroed mappings
# (mmap_max=0), so that the pattern reaches large blocks too, the image
# decoder process's included (it inherits the environment; its address-space
# limit bounds the heap as it bounds mappings). The readers' own buffers,
# which a reader may take from a pool or clear on purpose, start filled with
# the same pattern (MIREVALE_IMAGE_FILL, read by builds with the test suites).
# A pixel no file gave prints differently under the two patterns: the two
# runs must print the same.
# Each run is split into parts that run at once (job_dump_parts.sh).
#   image_heap_fill.sh DUMP_PROGRAM WORK_DIR [DIR...]
set -uo pipefail
dump=$1 work=$2
shift 2
source "$(dirname "$0")/job_dump_parts.sh"
rm -rf "$work"
mkdir -p "$work"
split_into_slices "$work" "$@"
for fill in 1 255; do
  start_parts "$work/$fill" built env GLIBC_TUNABLES=glibc.malloc.mmap_max=0 MALLOC_PERTURB_=$fill MIREVALE_IMAGE_FILL=$fill "$dump"
done
for fill in 1 255; do
  start_parts "$work/$fill" slices env GLIBC_TUNABLES=glibc.malloc.mmap_max=0 MALLOC_PERTURB_=$fill MIREVALE_IMAGE_FILL=$fill "$dump"
done
wait
for fill in 1 255; do
  if ! join_parts "$work/$fill"; then
    echo "FAIL: the run under fill $fill ended with an error" >&2
    cat "$work/$fill/stderr.txt" >&2
    exit 1
  fi
done
if ! cmp -s "$work/1/jobs.txt" "$work/255/jobs.txt"; then
  echo "FAIL: the two heap fill patterns printed different jobs:" >&2
  diff "$work/1/jobs.txt" "$work/255/jobs.txt" >&2
  exit 1
fi
if grep -q "image decoder could not be started" "$work/1/jobs.txt"; then
  echo "FAIL: the image decoder did not start (MIREVALE_IMAGE_DECODER)" >&2
  exit 1
fi
grep -E ": (printed|refused)" "$work/1/jobs.txt"
