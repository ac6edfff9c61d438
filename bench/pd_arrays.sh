#!/usr/bin/env bash
# What following Pd arrays costs inside a running Pd (the Pd library's shadow copies, pd/src/shadow.h,
# with Pd's lookup of each array by name): 8 idle brindel~ boxes render SECONDS of silence in a batch
# Pd, each following
#   shared  the same 1024-frame array (one name followed),
#   small   its own 1024-frame array (8 names),
#   large   its own 1048576-frame array (8 names; a rolling window of each copied per tick).
# The CPU time of the pd process (user + sys, median of RUNS) gives the cost per followed name and
# 64-sample tick: (variant - shared) / 7 / ticks, and that cost as a share of a tick's duration.
#
# Usage: bench/pd_arrays.sh [SECONDS]     (default 60; RUNS=5; LIB=build/release/pd/grainhost)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-60}
runs=${RUNS:-5}
lib=${LIB:-$root/build/release/pd/grainhost}
[[ -f $lib/brindel~.pd_linux ]] || { echo "no Pd library at $lib (scripts/test_pd.sh builds it)" >&2; exit 2; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

patch() { # NAME FRAMES SHARED
  local f=$tmp/$1.pd k name
  {
    echo "#N canvas 0 50 600 400 12;"
    echo "#X obj 20 20 loadbang;"
    echo "#X msg 20 50 \\; pd dsp 1;"
    echo "#X obj 20 80 delay $((secs * 1000));"
    echo "#X msg 20 110 \\; pd quit;"
    for k in 0 1 2 3 4 5 6 7; do
      name=a$k; [[ $3 == 1 ]] && name=a0
      echo "#X obj 200 $((20 + 30 * k)) brindel~ $name 2;"
      echo "#X obj 400 $((20 + 30 * k)) array define a$k $2;"
    done
    echo "#X connect 0 0 1 0; #X connect 0 0 2 0; #X connect 2 0 3 0;"
  } >"$f"
}
patch shared 1024 1
patch small 1024 0
patch large 1048576 0

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
cpu() {
  local i t all=()
  for ((i = 1; i <= runs; i++)); do
    /usr/bin/time -f '%U %S' -o "$tmp/time" pd -nogui -batch -noaudio -nrt -noprefs -stderr \
      -path "$lib" "$tmp/$1.pd" >"$tmp/log" 2>&1
    if grep -q -E "couldn't create|^error:" "$tmp/log"; then cat "$tmp/log" >&2; exit 1; fi
    all+=("$(awk '{ printf "%.3f", $1 + $2 }' "$tmp/time")")
  done
  echo "$1 runs: ${all[*]}" >&2
  printf '%s\n' "${all[@]}" | median
}
s=$(cpu shared); m=$(cpu small); l=$(cpu large)
awk -v secs="$secs" -v s="$s" -v m="$m" -v l="$l" 'BEGIN {
  ticks = secs * 44100 / 64; tick_us = 64 / 44100 * 1e6
  printf "cpu s: shared %.3f, small %.3f, large %.3f (%d ticks)\n", s, m, l, ticks
  sm = (m - s) / 7 / ticks * 1e9; lg = (l - s) / 7 / ticks * 1e9
  printf "per name and tick: 1024 frames %.0f ns (%.3f %% of a 64-sample tick), 1048576 frames %.0f ns (%.3f %%)\n",
         sm, sm / 10 / tick_us, lg, lg / 10 / tick_us
}'
