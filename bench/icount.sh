#!/usr/bin/env bash
# Instructions per grain-sample of W1 and W2 at each level, net of W0, where time cannot be used:
# on x86-64 counted by valgrind's cachegrind (reference, sse2, avx2: valgrind does not run
# AVX-512), on arm64 by qemu-aarch64 with a counting plugin (bench/qemu_icount.c; reference and
# neon), from the cross build that scripts/test_arm64.sh makes. Counts are exact and repeat from
# run to run, so one render of each is enough; each level is also given as a share of its
# machine's reference path, which is how NEON is compared with AVX2.
#   bench/icount.sh [SECONDS]          (default 2 s renders)
# Environment: X86_BUILD (default build/release), ARM64_BUILD (default build/arm64; skipped when
# missing), X86_LEVELS (default reference,sse2,avx2), ARM64_LEVELS (default reference,neon).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-2}
x86=${X86_BUILD:-$root/build/release}
arm=${ARM64_BUILD:-$root/build/arm64}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# count MACHINE LEVEL PATCH: the instructions of one render of bench/PATCH.ghp.
count() {
  local machine=$1 level=$2 patch=$3
  local args=(render "$root/bench/$patch.ghp" -d "${secs}s" -o "$tmp/out.wav" -q)
  if [[ $machine == x86-64 ]]; then
    GRAINHOST_SIMD=$level valgrind --tool=cachegrind --cache-sim=no --cachegrind-out-file=/dev/null \
      "$x86/tools/grainhost" "${args[@]}" 2>"$tmp/log" >/dev/null ||
      { cat "$tmp/log" >&2; return 1; }
    sed -n 's/.*I *refs: *\([0-9,]*\).*/\1/p' "$tmp/log" | tr -d ,
  else
    GRAINHOST_SIMD=$level QEMU_LD_PREFIX=/usr/aarch64-linux-gnu \
      qemu-aarch64 -plugin "$tmp/qemu_icount.so,out=$tmp/count" "$arm/tools/grainhost" "${args[@]}" ||
      return 1
    cat "$tmp/count"
  fi
}

runs=()
if [[ -x $x86/tools/grainhost ]] && command -v valgrind >/dev/null; then
  IFS=, read -r -a l <<<"${X86_LEVELS:-reference,sse2,avx2}"
  for level in "${l[@]}"; do runs+=("x86-64 $level"); done
else
  echo "x86-64 skipped: needs $x86/tools/grainhost (scripts/build.sh release) and valgrind" >&2
fi
if [[ -x $arm/tools/grainhost ]] && command -v qemu-aarch64 >/dev/null; then
  "${CC:-cc}" -shared -fPIC -O2 -o "$tmp/qemu_icount.so" "$root/bench/qemu_icount.c"
  IFS=, read -r -a l <<<"${ARM64_LEVELS:-reference,neon}"
  for level in "${l[@]}"; do runs+=("arm64 $level"); done
else
  echo "arm64 skipped: needs $arm/tools/grainhost (scripts/test_arm64.sh) and qemu-aarch64" >&2
fi

printf "%-7s %-10s %-4s %14s %14s %10s %12s\n" machine level work instructions "W0 instr" "per g-smp" "of reference"
for run in "${runs[@]}"; do
  read -r machine level <<<"$run"
  for w in W1 W2; do
    lw=${w,,}
    iw=$(count "$machine" "$level" "$lw") && i0=$(count "$machine" "$level" "w0_$lw") ||
      { echo "$machine $level $w: the render failed" >&2; exit 1; }
    per=$(awk -v a="$iw" -v b="$i0" -v s="$secs" 'BEGIN { printf "%.2f", (a - b) / (s * 4.41e6) }')
    [[ $level == reference ]] && eval "ref_${machine//-/_}_$w=$per"
    refvar=ref_${machine//-/_}_$w
    share=$(awk -v p="$per" -v r="${!refvar:-0}" 'BEGIN { if (r > 0) printf "%.3f", p / r; else print "-" }')
    printf "%-7s %-10s %-4s %14s %14s %10s %12s\n" "$machine" "$level" "$w" "$iw" "$i0" "$per" "$share"
  done
done
