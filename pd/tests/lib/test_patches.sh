#!/usr/bin/env bash
# Opens every help and example patch of the Pd library in a headless, batch Pd, each on its own and
# then all of them together, turns DSP on for a few seconds of logical time and fails when
#   - the log has a "couldn't create", an "error:" or a "warning:" line (run_pd.sh's rules, plus
#     warnings such as an array name defined twice),
#   - a patch does not sound: the main brindel~/carvell~ box of the patch (the first box whose
#     envelope argument is a "<name>-<name>" array) is tapped with [env~] and its loudest report
#     must reach 50 dB (Pd's dB: 100 is a full-scale RMS, 0 silence),
#   - a patch is missing from the library folder,
#   - a message that brindel~ or carvell~ registers has no row in its help patch's reference.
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
# shellcheck source=patch_tap.sh
. "$here/patch_tap.sh"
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

# Every message a class registers (its addmess/addbang/addfloat calls, except the host-private
# A_CANT ones) has a row in the reference of its help patch: a row's text starts with the selector
# ("clear, panic -" covers two).
src=$here/../../..
for cls in brindel carvell; do
  help=$lib/$cls~-help.pd
  sels=$(sed -n 's/.*addmess([^"]*"\([a-z_]*\)", *\(A_[A-Z]*\).*/\1 \2/p' "$src/$cls/$cls.cpp" |
         awk '$2 != "A_CANT" { print $1 }')
  grep -q 'addbang(' "$src/$cls/$cls.cpp" && sels+=" bang"
  grep -q 'addfloat(' "$src/$cls/$cls.cpp" && sels+=" float"
  [ -n "$sels" ] || { echo "FAIL: no messages found in $cls/$cls.cpp"; fail=1; }
  for s in $sels; do
    if ! grep -q -E "^#X text [0-9]+ [0-9]+ ([a-z_]+ \\\\, )*$s( |;)" "$help"; then
      echo "FAIL: $cls~-help.pd does not document the message \"$s\""; fail=1
    fi
  done
  echo "ok: $cls~-help.pd documents $(wc -w <<<"$sels") messages"
done

# driver_line PATCH TAG: the messages that open PATCH and tap its main box with [env~] -> [print TAG]
driver_line() {
  local msgs
  msgs=$(tap_messages "$1" "$2") || return 1
  printf ' \\; pd open %s %s%s' "$(basename "$1")" "$(dirname "$1")" "$msgs"
}

# check_log LOG TAG PATCH: warnings and the loudest [env~] report of TAG
check_log() {
  local log=$1 tag=$2 patch=$3 db
  if grep -q "warning:" "$log"; then
    echo "FAIL: $patch: the log has a warning line"; return 1
  fi
  db=$(loudest "$log" "$tag")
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
  write_driver "$tmp/driver$i.pd" "$msgs" $((seconds * 1000))
  if "$run_pd" "${asan[@]}" -l "$lib" -t 60 "$tmp/driver$i.pd" >"$tmp/log$i" 2>&1; then
    check_log "$tmp/log$i" "gh-level-$i" "$p" || { fail=1; cat "$tmp/log$i"; }
  else
    echo "FAIL: $p"; cat "$tmp/log$i"; fail=1
  fi
done

# All at once, as a user who opens the help and the examples side by side: no name is defined twice
# and every patch still sounds.
write_driver "$tmp/driver_all.pd" "$all" $((seconds * 1000))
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
