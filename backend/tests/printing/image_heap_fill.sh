#!/usr/bin/env bash
# Runs image_job_dump twice, under two heap fill patterns: glibc fills every
# block it hands out with one byte, then with another (MALLOC_PERTURB_), and
# takes every block from its heap rather than from fresh zeroed mappings
# (mmap_max=0), so that the pattern reaches large blocks too, the image
# decoder process's included (it inherits the environment; its address-space
# limit bounds the heap as it bounds mappings). A pixel no file gave prints
# differently under the two patterns: the two runs must print the same.
#   image_heap_fill.sh DUMP_PROGRAM WORK_DIR [DIR...]
set -uo pipefail
dump=$1 work=$2
shift 2
rm -rf "$work"
mkdir -p "$work"
for fill in 1 255; do
  if ! GLIBC_TUNABLES=glibc.malloc.mmap_max=0 MALLOC_PERTURB_=$fill \
       "$dump" "$@" >"$work/jobs-$fill.txt" 2>"$work/stderr-$fill.txt"; then
    echo "FAIL: the run under fill $fill ended with an error" >&2
    cat "$work/stderr-$fill.txt" >&2
    exit 1
  fi
done
if ! cmp -s "$work/jobs-1.txt" "$work/jobs-255.txt"; then
  echo "FAIL: the two heap fill patterns printed different jobs:" >&2
  diff "$work/jobs-1.txt" "$work/jobs-255.txt" >&2
  exit 1
fi
if grep -q "image decoder could not be started" "$work/jobs-1.txt"; then
  echo "FAIL: the image decoder did not start (MIREVALE_IMAGE_DECODER)" >&2
  exit 1
fi
grep -E ": (printed|refused)" "$work/jobs-1.txt"
