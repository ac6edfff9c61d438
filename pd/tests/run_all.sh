#!/usr/bin/env bash
# The Pd tests of one build: pd/tests/run_all.sh BUILD_DIR [-a]
#   smoke        both externals load side by side in one Pd, play, and send their information lists
#                (from the perform routine: "voices"; from a message: the "setenv" report)
#   lifecycle    boxes deleted and made again (a subpatch cleared and refilled by messages) every
#                7 ms while DSP runs, with grains sounding and lists queued
#   badinput     wrong atom types, missing and extra arguments, unknown messages, arrays of 0 and 1
#                point, a name bound by an array and an [r], an array holding NaN and infinities:
#                the console lines of our host, and finite outputs
#   arraykinds   envelopes from cyclone's [buffer~] (pd-cyclone), a [table] and a graph array
#   same samples every case of pd/tests/cases rendered by both hosts (not with -a)
#   test_*.sh    every other test of the library in this folder (e.g. the help and example patches),
#                run as: pd/tests/test_NAME.sh BUILD_DIR [-a]; it fails by its exit status
# -a: the build has AddressSanitizer (GH_SANITIZE): its runtime is preloaded into pd.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd); shift
asan=()
[ "${1:-}" = "-a" ] && asan=(-a)
lib=$build/pd/grainhost
tool=$build/pd/tests/ghp2pd
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$here"/patches/*.pd "$work/"
failed=0
fail() { echo "FAIL $*"; failed=1; }

# smoke
if "$here/run_pd.sh" "${asan[@]}" -l "$lib" "$work/smoke.pd" >"$work/smoke.log" 2>&1 &&
   grep -q "^brindel~ v2.0" "$work/smoke.log" && grep -q "^carvell~ v2.0" "$work/smoke.log" &&
   grep -q "^info: list voices [1-9]" "$work/smoke.log" &&
   [ "$(grep -c "^info: list active_env 1" "$work/smoke.log")" -eq 2 ] &&
   [ "$(grep -c "^info: list envbuffer 1 env" "$work/smoke.log")" -eq 2 ] &&
   "$tool" finite "$work/smoke_out.wav" 1 2 >>"$work/smoke.log" 2>&1; then
  echo "ok   smoke"
else
  cat "$work/smoke.log"; fail smoke
fi

# lifecycle
if "$here/run_pd.sh" "${asan[@]}" -l "$lib" "$work/lifecycle.pd" >"$work/lifecycle.log" 2>&1 &&
   [ "$(grep -c "set buffer size" "$work/lifecycle.log")" -ge 50 ] &&
   grep -q "^info: list voices [1-9]" "$work/lifecycle.log"; then
  echo "ok   lifecycle: $(grep -c "set buffer size" "$work/lifecycle.log") boxes made and deleted while DSP ran"
else
  tail -40 "$work/lifecycle.log"; fail lifecycle
fi

# bad input
"$tool" nanwav "$work/nan.wav" >/dev/null
if "$here/run_pd.sh" "${asan[@]}" -l "$lib" -x "couldn't create|no buffer~ bar|no method for 'foo'" \
     "$work/badinput.pd" >"$work/badinput.log" 2>&1; then
  missing=
  for line in "Missing arg #1 Envelop Buffer Name" "Missing Arguments Name 1 Envelope Buffer Name" \
              "argument 3 is a float : 7.500000, not assigned" "brindel~ : grain args are" \
              "brindel~ : <#buffer> out of range" "brindel~ : error setenv" "carvell~ : error setenv" \
              "error: brindel~: no buffer~ bar" "a float in first inlet don't do anything" \
              "error: brindel~: no method for 'foo'"; do
    grep -q -F -- "$line" "$work/badinput.log" || missing+="  missing: $line"$'\n'
  done
  [ "$(grep -c "couldn't create" "$work/badinput.log")" -eq 2 ] || missing+="  expected 2 failed creations"$'\n'
  # two arrays named alike: Pd's warning once, not at every tick
  [ "$(grep -c "warning: twin: multiply defined" "$work/badinput.log")" -eq 1 ] || missing+="  expected one multiply-defined warning"$'\n'
  # o1 brindel~ on the NaN array, o2 carvell~ on it, o3 a one-point array, o5 a name bound twice
  "$tool" finite "$work/bad_out.wav" 1 2 3 5 >>"$work/badinput.log" 2>&1 || missing+="  outputs not finite or silent"$'\n'
  if [ -z "$missing" ]; then echo "ok   badinput"; else cat "$work/badinput.log"; printf '%s' "$missing"; fail badinput; fi
else
  cat "$work/badinput.log"; fail badinput
fi

# array kinds
if "$here/run_pd.sh" "${asan[@]}" -l "$lib" "$work/arraykinds.pd" >"$work/arraykinds.log" 2>&1 &&
   "$tool" finite "$work/kinds_out.wav" 1 2 3 >>"$work/arraykinds.log" 2>&1; then
  echo "ok   arraykinds"
else
  cat "$work/arraykinds.log"; fail arraykinds
fi

# same samples
if [ ${#asan[@]} -eq 0 ]; then
  "$here/same_samples.sh" "$build" || fail "same samples"
fi
# the library's other tests
for t in "$here"/test_*.sh; do
  [ -x "$t" ] || continue
  if "$t" "$build" "${asan[@]}"; then echo "ok   $(basename "$t")"; else fail "$(basename "$t")"; fi
done
exit $failed
