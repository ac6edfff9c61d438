#!/usr/bin/env bash
# Largest stack frames of the externals' and toolkit's code: builds brindel~ and carvell~ with
# -fstack-usage (build/stack, the release options otherwise) and lists the N largest frames
# (default 12) from GCC's .su files: bytes, static or dynamic, function. A perform routine calls
# only code listed here, the host's vector loop aside; the goal is 16 KiB for the deepest chain.
#   bench/stack_usage.sh [N]
set -euo pipefail
cd "$(dirname "$0")/.."
n=${1:-12}
scripts/build.sh build/stack -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS=-fstack-usage \
  -DGH_TESTS=OFF -DGH_PD=OFF -DGH_PLAY=OFF -DGH_BENCH=OFF -- brindel_external carvell_external >/dev/null
# One line per function (the largest of its template instances), its file and line.
find build/stack/brindel build/stack/carvell build/stack/toolkit -name '*.su' -print0 | xargs -0 cat |
  awk -F'\t' '{
    f = $1; sub(/ \[with .*$/, "", f); sub(/\(.*$/, "", f)
    if (!(f in max) || $2 + 0 > max[f]) { max[f] = $2 + 0; kind[f] = $3 }
  } END { for (f in max) printf "%d\t%s\t%s\n", max[f], kind[f], f }' |
  sort -t$'\t' -k1,1nr | head -n "$n" |
  awk -F'\t' '{ f = $3; sub(/^.*\//, "", f); printf "%7d  %-8s %s\n", $1, $2, f }'
