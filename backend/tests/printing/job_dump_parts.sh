# shellcheck shell=bash
# Sourced by image_heap_fill.sh and image_uninitialised_bytes.sh: runs
# image_job_dump in parts, several at once, so that a fuzz corpus of a few
# hundred files stays quick under valgrind. One part prints the built files,
# each other part a slice of the directories' files (links in WORK/slices,
# in the order one run would take them), and the parts' lines are joined in
# that order: the list is the one a single run prints.
# IMAGE_ORACLE_JOBS sets how many parts run at once (default: the cores, at
# most 4).

# split_into_slices WORK DIR...: fills the global array `slices`.
split_into_slices() {
  local work=$1
  shift
  local dir file next=0
  slices=()
  for dir in "$@"; do
    local files=() abs
    abs=$(cd "$dir" && pwd)
    while IFS= read -r -d '' file; do files+=("$file"); done \
      < <(find -L "$dir" -maxdepth 1 -type f -print0 | LC_ALL=C sort -z)
    local count=${#files[@]} parts=$((3 * oracle_jobs)) i
    ((parts > count)) && parts=$count
    for ((i = 0; i < count; ++i)); do
      local slice
      slice="$work/slices/$(printf '%03d' $((next + i * parts / count)))"
      if [ ! -d "$slice" ]; then
        mkdir -p "$slice"
        slices+=("$slice")
      fi
      ln -s "$abs/${files[$i]##*/}" "$slice/"
    done
    next=$((next + parts))
  done
}

# start_parts OUT_DIR WHICH COMMAND...: starts COMMAND (the dump and its
# options, under whatever runs it) in the background, at most $oracle_jobs
# at once over every call: for WHICH=built once for the built files, for
# WHICH=slices once with --only-dirs for each slice. Each part writes
# OUT_DIR/jobs-N.txt, stderr-N.txt and status-N; the two runs of a test start
# their built parts first (the longest), then their slices, then `wait`.
start_parts() {
  local out=$1 which=$2
  shift 2
  mkdir -p "$out"
  local -a parts_args=("")
  [ "$which" = slices ] && parts_args=("${slices[@]}")
  local slice
  for slice in "${parts_args[@]}"; do
    if ((oracle_running >= oracle_jobs)); then
      wait -n
      oracle_running=$((oracle_running - 1))
    fi
    local i=${oracle_started[$out]:-0}
    oracle_started[$out]=$((i + 1))
    (
      if [ -z "$slice" ]; then "$@"; else "$@" --only-dirs "$slice"; fi \
        >"$out/jobs-$i.txt" 2>"$out/stderr-$i.txt"
      echo $? >"$out/status-$i"
    ) &
    oracle_running=$((oracle_running + 1))
  done
}

# join_parts OUT_DIR: after `wait`, joins the parts' lines in the order they
# were started into OUT_DIR/jobs.txt and stderr.txt; fails when any part did.
join_parts() {
  local out=$1 failed=0 n
  : >"$out/jobs.txt"
  : >"$out/stderr.txt"
  for ((n = 0; n < ${oracle_started[$out]:-0}; ++n)); do
    cat "$out/jobs-$n.txt" >>"$out/jobs.txt"
    cat "$out/stderr-$n.txt" >>"$out/stderr.txt"
    [ "$(cat "$out/status-$n" 2>/dev/null)" = 0 ] || failed=1
  done
  return $failed
}

oracle_running=0
declare -A oracle_started=()
oracle_jobs=${IMAGE_ORACLE_JOBS:-$(nproc 2>/dev/null || echo 1)}
((oracle_jobs > 4)) && [ -z "${IMAGE_ORACLE_JOBS:-}" ] && oracle_jobs=4
((oracle_jobs < 1)) && oracle_jobs=1
