#!/usr/bin/env bash
# Opens every help and example patch of the Pd library in a headless, batch Pd, each on its own and
# then all of them together, turns DSP on for a few seconds of logical time and fails when
#   - the log has a "couldn't create", an "error:" or a "warning:" line (run_pd.sh's rules, plus
#     warnings such as an array name defined twice),
#   - a patch does not sound: the main brindel~/carvell~ box of the patch (the first box whose
#     envelope argument is a "<name>-<name>" array) is tapped with [env~] and its loudest report
#     must reach MIN_DB (Pd's dB: 100 is a full-scale RMS, 0 silence),
#   - a patch is missing from the library folder.
# Each patch is opened by a small driver patch ("; pd open NAME DIR", since -batch needs a patch
# that quits by itself), which adds the [env~] to the opened canvas by dynamic patching.
#
#   pd/tests/lib/test_patches.sh [-l LIBDIR] [-a] [-s SECONDS]
#
# LIBDIR: the built library folder (default: $GH_PD_LIB, else build/release/pd/grainhost).
# -a: the binaries were built with AddressSanitizer (passed on to run_pd.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
run_pd=$here/../run_pd.sh
lib=${GH_PD_LIB:-$here/../../../build/release/pd/grainhost}
asan=()
seconds=4
min_db=50
while getopts "l:as:" opt; do
  case $opt in
    l) lib=$OPTARG ;;
    a) asan=(-a) ;;
    s) seconds=$OPTARG ;;
    *) echo "usage: $0 [-l LIBDIR] [-a] [-s SECONDS]" >&2; exit 2 ;;
  esac
done
lib=$(cd "$lib" && pwd)

expected=(brindel~-help.pd carvell~-help.pd examples/sine_cloud.pd examples/ring8.pd
          examples/live_granulation.pd examples/freeze.pd examples/envelopes.pd)
fail=0
for p in "${expected[@]}"; do
  [ -f "$lib/$p" ] || { echo "FAIL: $lib/$p is missing"; fail=1; }
done
[ $fail = 0 ] || exit 1

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# "INDEX COUNT" of a patch file: the index of its main box among the top-level boxes, and how many
# top-level boxes it has (the next box made by dynamic patching gets COUNT). Pd numbers every box of
# a canvas in file order; a subpatch or graph counts once, at its "#X restore".
box_index() {
  awk 'BEGIN { depth = 0; n = 0; found = -1 }
       /^#N canvas/ { depth++; next }
       /^#X restore/ { depth--; if (depth == 1) n++; next }
       depth == 1 && /^#X (obj|msg|text|floatatom|symbolatom|listbox) / {
         if (found < 0 && $0 ~ /^#X obj -?[0-9]+ -?[0-9]+ (brindel|carvell)~ [a-z]+-[a-z]+ /) found = n
         n++ }
       END { print found, n }' "$1"
}

# driver_line PATCH TAG: the messages that open PATCH and tap its main box with [env~] -> [print TAG]
driver_line() {
  local path=$1 tag=$2 name dir idx count
  name=$(basename "$path")
  dir=$(dirname "$path")
  read -r idx count < <(box_index "$path")
  if [ "$idx" -lt 0 ]; then
    echo "FAIL: no brindel~/carvell~ box with an envelope array in $path" >&2
    return 1
  fi
  printf ' \\; pd open %s %s \\; pd-%s obj 10 10 env~ 4096 \\; pd-%s obj 10 40 print %s \\; pd-%s connect %d 0 %d 0 \\; pd-%s connect %d 0 %d 0' \
    "$name" "$dir" "$name" "$name" "$tag" "$name" "$idx" "$count" "$name" "$count" "$((count + 1))"
}

write_driver() { # write_driver FILE MESSAGES
  cat >"$1" <<EOF
#N canvas 0 50 450 300 12;
#X obj 10 10 loadbang;
#X msg 10 40 $2 \\; pd dsp 1;
#X obj 10 90 delay $((seconds * 1000));
#X msg 10 120 \\; pd quit;
#X connect 0 0 1 0;
#X connect 0 0 2 0;
#X connect 2 0 3 0;
EOF
}

# check_log LOG TAG PATCH: warnings and the loudest [env~] report of TAG
check_log() {
  local log=$1 tag=$2 patch=$3 db
  if grep -q -E "^warning:|warning: " "$log"; then
    echo "FAIL: $patch: the log has a warning line"; return 1
  fi
  db=$(awk -v t="$tag:" '$1 == t && $2 + 0 > m { m = $2 + 0 } END { print m + 0 }' "$log")
  if awk -v d="$db" -v m="$min_db" 'BEGIN { exit !(d < m) }'; then
    echo "FAIL: $patch: silent (loudest level $db dB, at least $min_db expected)"; return 1
  fi
  echo "ok: $patch (loudest level $db dB)"
}

i=0
all=""
for p in "${expected[@]}"; do
  i=$((i + 1))
  msgs=$(driver_line "$lib/$p" "gh-level-$i") || { fail=1; continue; }
  all+=$msgs
  write_driver "$tmp/driver$i.pd" "$msgs"
  if "$run_pd" "${asan[@]}" -l "$lib" -t 60 "$tmp/driver$i.pd" >"$tmp/log$i" 2>&1; then
    check_log "$tmp/log$i" "gh-level-$i" "$p" || { fail=1; cat "$tmp/log$i"; }
  else
    echo "FAIL: $p"; cat "$tmp/log$i"; fail=1
  fi
done

# All at once, as a user who opens the help and the examples side by side: no name is defined twice
# and every patch still sounds.
write_driver "$tmp/driver_all.pd" "$all"
if "$run_pd" "${asan[@]}" -l "$lib" -t 60 "$tmp/driver_all.pd" >"$tmp/log_all" 2>&1; then
  i=0
  for p in "${expected[@]}"; do
    i=$((i + 1))
    check_log "$tmp/log_all" "gh-level-$i" "$p (all open)" || fail=1
  done
  [ $fail = 0 ] || cat "$tmp/log_all"
else
  echo "FAIL: all patches together"; cat "$tmp/log_all"; fail=1
fi
exit $fail
