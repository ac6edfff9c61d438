#!/usr/bin/env bash
# Same samples in both hosts: every case in pd/tests/cases/ is rendered by `grainhost render` and,
# converted by ghp2pd, by a batch Pd with our library; the two float files must be identical sample
# for sample (and not silent).
#
#   pd/tests/same_samples.sh BUILD_DIR [CASE.ghp...]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd); shift
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=("$here"/cases/*.ghp)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
for c in "${cases[@]}"; do
  name=$(basename "$c" .ghp)
  dir=$work/$name
  if ! rate=$("$build/pd/tests/ghp2pd" convert "$c" "$dir"); then
    echo "FAIL $name: conversion"; failed=1; continue
  fi
  if ! "$build/tools/grainhost" render "$c" -o "$dir/gh_out.wav" -b 32 -q >"$dir/gh.log" 2>&1; then
    cat "$dir/gh.log"; echo "FAIL $name: grainhost render"; failed=1; continue
  fi
  if ! "$here/run_pd.sh" -l "$build/pd/grainhost" -r "$rate" -x "^error: (brindel|carvell)~: no buffer~ " "$dir/case.pd" >"$dir/pd.log" 2>&1; then
    cat "$dir/pd.log"; echo "FAIL $name: Pd"; failed=1; continue
  fi
  if out=$("$build/pd/tests/ghp2pd" compare "$dir/gh_out.wav" "$dir/pd_out.wav" 2>&1); then
    echo "ok   $name: $out"
  else
    echo "$out"; echo "FAIL $name: the renders differ (or are silent)"; failed=1
    [ -n "${GH_KEEP:-}" ] && cp -r "$dir" "$GH_KEEP/"
  fi
done
exit $failed
