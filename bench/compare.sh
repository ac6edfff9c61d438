#!/usr/bin/env bash
# Side-by-side CPU cost of grainhost, at each rendering level and vector size, and the peer
# renderers (Csound, scsynth) on the same granular workloads, rendered offline:
#   W1  sine cloud (bench/w1.ghp): 2000 grains/s, 50 ms, random frequency and pan
#   W2  live granulation of noise (bench/w2.ghp): 1000 grains/s, 100 ms, random
#       transposition 0.5..2, delay 0..500 ms and pan
#   W0  the same patches without grains (bench/w0_w1.ghp, bench/w0_w2.ghp): the fixed cost
#       of the process (start-up, input signals, writing the file), subtracted from W1/W2.
# What is timed is the renderer process from start to exit: user + sys CPU time of the child
# to the microsecond (getrusage through bench/cputime.c, compiled on the fly), writing a 32-bit
# float stereo WAV at 44100 Hz into a temporary folder. Both workloads make 4.41 million
# grain-samples (one output frame of one grain) per second of audio, so
#   ns per grain-sample = (W - W0) / seconds / 4.41e6 * 1e9,
# W and W0 taken in the same round. The runs are interleaved: each round renders every
# workload at every vector size and level (levels innermost), then the peers and Pd once each,
# then the next round, so that the machine's drift hits all alike. Each row gives the median
# of the rounds' figures and their spread (lowest..highest).
#
# Usage: bench/compare.sh [--levels LIST] [--vectors LIST] [SECONDS|auto] [W1|W2|both]
#        (a lone W1, W2 or both is the workload, with the automatic length)
#   --levels LIST   rendering levels, from reference,sse2,avx2,avx512,neon (the default: every
#                   level this machine runs); each render runs with GRAINHOST_SIMD=LEVEL. A level
#                   this machine lacks is skipped with a line. Without --levels, a GRAINHOST_SIMD
#                   in the environment names the only level.
#   --vectors LIST  grainhost's vector sizes (default 64; the peers and Pd use their own 64),
#                   e.g. --vectors 8,16,32,64,256. The peers and Pd are rendered once per round.
#   SECONDS         audio seconds per render. "auto" (the default) renders 10 s of each
#                   workload at the cheapest level and vector size first and picks the length at
#                   which grainhost's net cost there is at least MIN_NET seconds (rounded up to
#                   10 s): 2 s makes ticks, start-up and drift small beside the measured work.
# Environment:
#   RUNS=5          rounds (the median and spread are over them)
#   MIN_NET=2       net CPU seconds the automatic length aims at
#   GRAINHOST=...   the renderer (default: build/release/tools/grainhost; build it with
#                   scripts/build.sh release)
#   AGAINST=...     a second renderer (another build's tools/grainhost, with its own externals),
#                   e.g. one built from an older commit: every render of ours is followed at once
#                   by the same render of it, so drift hits both alike; its rows are "against",
#                   and its renders must be the same bytes as ours (a change that keeps the
#                   output bit-identical). A line per level and workload gives ours / against.
#   PEERS_DIR=...   the peers' scripts (default: ../shared/peers beside the repository)
#   PEERS=0         measure grainhost only
#   KEEP=DIR        keep grainhost's render of every workload at the first level and vector
#                   size (and the Pd renders) in DIR
#   PD=0            skip the Pure Data leg. Otherwise, when pd is installed and the build has the
#                   Pd library (build/release/pd/grainhost) and ghp2pd, W1, W2 and W0 are also
#                   rendered by a batch Pd with our library at the machine's own level: bench/wN.ghp
#                   converted by ghp2pd (pd/tests/ghp2pd.cpp; the input signals are computed
#                   beforehand and played from arrays), the pd process timed the same way, and its
#                   render checked to be the same samples as grainhost's (vector 64 only). The cost
#                   per grain-sample in Pd is given beside grainhost's (docs/pd.md).
#   CC=cc           the C compiler for bench/cputime.c
# Checks: in the first round every render goes through the peers' verify.py when it is there
# (length, no NaN, balanced channels, grain overlap; W0 must be silent), and the renders of one
# workload and vector size must be the same bytes at every level (the levels are bit-identical).
# The peers need csound, supercollider-server, python3 and time from Debian; when one is
# missing and this runs as root, they are installed with apt-get. The peers time themselves
# with /usr/bin/time (10 ms steps): their costs are several times ours, so the steps weigh less.
# Exit status: 0 when every render (and every check) passed, 1 otherwise, 2 for a wrong
# command line or a missing renderer.
set -euo pipefail

usage="usage: bench/compare.sh [--levels LIST] [--vectors LIST] [SECONDS|auto] [W1|W2|both]"
root=$(cd "$(dirname "$0")/.." && pwd)
all_levels=(reference sse2 avx2 avx512 neon)
levels_arg=
vectors_arg=64
positional=()
while (($#)); do
  case $1 in
    --levels) (($# >= 2)) || { echo "$usage: --levels needs a list" >&2; exit 2; }
              levels_arg=$2; shift 2 ;;
    --levels=*) levels_arg=${1#--levels=}; shift ;;
    --vectors) (($# >= 2)) || { echo "$usage: --vectors needs a list" >&2; exit 2; }
               vectors_arg=$2; shift 2 ;;
    --vectors=*) vectors_arg=${1#--vectors=}; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    -*) echo "$usage: unknown option '$1'" >&2; exit 2 ;;
    *) positional+=("$1"); shift ;;
  esac
done
((${#positional[@]} <= 2)) || { echo "$usage: too many arguments" >&2; exit 2; }
if [[ ${positional[0]:-} =~ ^(W1|W2|both)$ ]]; then positional=(auto "${positional[@]}"); fi
((${#positional[@]} <= 2)) || { echo "$usage: too many arguments" >&2; exit 2; }
secs=${positional[0]:-auto}
which=${positional[1]:-both}
runs=${RUNS:-5}
min_net=${MIN_NET:-2}
grainhost=${GRAINHOST:-$root/build/release/tools/grainhost}
against=${AGAINST:-}
peers_dir=${PEERS_DIR:-$root/../shared/peers}
with_peers=${PEERS:-1}
build_dir=$(dirname "$(dirname "$grainhost")")
pd_lib=$build_dir/pd/grainhost
ghp2pd=$build_dir/pd/tests/ghp2pd
with_pd=${PD:-1}

if [[ $secs != auto ]] &&
   { ! [[ $secs =~ ^[0-9]+([.][0-9]+)?$ ]] || ! awk -v s="$secs" 'BEGIN { exit !(s > 0) }'; }; then
  echo "$usage: SECONDS must be a positive number or auto, got '$secs'" >&2; exit 2
fi
case $which in
  W1) workloads=(W1) ;;
  W2) workloads=(W2) ;;
  both) workloads=(W1 W2) ;;
  *) echo "$usage: expected W1, W2 or both, got '$which'" >&2; exit 2 ;;
esac
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "RUNS must be a positive whole number, got '$runs'" >&2; exit 2; }
awk -v s="$min_net" 'BEGIN { exit !(s + 0 > 0) }' ||
  { echo "MIN_NET must be a positive number, got '$min_net'" >&2; exit 2; }

# The levels this machine runs (what the renderers' own detection accepts).
flags=$(grep -m1 '^flags' /proc/cpuinfo 2>/dev/null || true)
has() { [[ " $flags " == *" $1 "* ]]; }
machine_levels=(reference)
if [[ $(uname -m) == x86_64 ]]; then
  machine_levels+=(sse2)
  has avx2 && machine_levels+=(avx2)
  has avx512f && has avx512bw && has avx512dq && has avx512vl && machine_levels+=(avx512)
elif [[ $(uname -m) == aarch64 ]]; then
  machine_levels+=(neon)
fi
if [[ -z $levels_arg ]]; then
  if [[ -n ${GRAINHOST_SIMD:-} ]]; then levels_arg=$GRAINHOST_SIMD
  else levels_arg=$(IFS=,; echo "${machine_levels[*]}"); fi
fi
levels=()
IFS=, read -r -a wanted <<<"$levels_arg"
for l in "${wanted[@]}"; do
  [[ " ${all_levels[*]} " == *" $l "* ]] ||
    { echo "$usage: unknown level '$l' (reference, sse2, avx2, avx512, neon)" >&2; exit 2; }
  if [[ " ${machine_levels[*]} " != *" $l "* ]]; then
    echo "level $l skipped: this machine does not run it" >&2; continue
  fi
  [[ " ${levels[*]} " == *" $l "* ]] || levels+=("$l")
done
((${#levels[@]})) || { echo "no level left to measure" >&2; exit 2; }
vectors=()
IFS=, read -r -a wanted <<<"$vectors_arg"
for v in "${wanted[@]}"; do
  [[ $v =~ ^[1-9][0-9]*$ ]] && ((v <= 8192)) ||
    { echo "$usage: a vector size is a whole number from 1 to 8192, got '$v'" >&2; exit 2; }
  [[ " ${vectors[*]} " == *" $v "* ]] || vectors+=("$v")
done
((${#vectors[@]})) || { echo "$usage: --vectors needs at least one size" >&2; exit 2; }
unset GRAINHOST_SIMD # every render names its own level

[[ -x $grainhost ]] || {
  echo "no renderer at $grainhost: build it with" >&2
  echo "  scripts/build.sh release (or set GRAINHOST)" >&2
  exit 2
}
[[ -z $against || -x $against ]] || { echo "AGAINST: no renderer at $against" >&2; exit 2; }
if [[ $with_pd != 0 ]] && ! { command -v pd >/dev/null && [[ -f $pd_lib/brindel~.pd_linux && -x $ghp2pd ]]; }; then
  echo "no Pd leg: needs pd (scripts/setup.sh puredata-core puredata-dev), $pd_lib and $ghp2pd" >&2
  with_pd=0
fi
if [[ $with_pd != 0 && " ${vectors[*]} " != *" 64 "* ]]; then
  echo "no Pd leg: Pd's render is checked against grainhost's at vector 64, which is not measured" >&2
  with_pd=0
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0
"${CC:-cc}" -O2 -o "$tmp/cputime" "$root/bench/cputime.c" ||
  { echo "cannot compile bench/cputime.c (set CC to a C compiler)" >&2; exit 2; }

verify=$peers_dir/verify.py
if [[ $with_peers != 0 ]]; then
  [[ -x $peers_dir/run.sh ]] || { echo "no peers at $peers_dir (set PEERS_DIR, or PEERS=0)" >&2; exit 2; }
  missing=()
  for cmd in csound scsynth python3 /usr/bin/time; do
    command -v "$cmd" >/dev/null || missing+=("$cmd")
  done
  if ((${#missing[@]})); then
    if [[ $(id -u) == 0 ]]; then
      echo "installing the peers (missing: ${missing[*]})" >&2
      DEBIAN_FRONTEND=noninteractive apt-get install -y -q csound supercollider-server python3 time >&2
    else
      echo "missing ${missing[*]}: apt-get install csound supercollider-server python3 time" >&2
      exit 2
    fi
  fi
fi
can_verify=0
[[ -f $verify ]] && command -v python3 >/dev/null && can_verify=1

# timed FILE COMMAND...: runs the command with its output into FILE; prints user + sys seconds.
# The status is the command's (the time is printed either way).
timed() {
  local log=$1 rc=0; shift
  rm -f "$tmp/time"
  "$tmp/cputime" "$tmp/time" "$@" </dev/null >"$log" 2>&1 || rc=$?
  [[ -f $tmp/time ]] && awk '{ printf "%.6f", $1 + $2 }' "$tmp/time"
  return $rc
}

model_of() { case $1 in w1) echo "sine-eqpow 100" ;; w2) echo "noise-eqpow 100" ;; *) echo "silent 0" ;; esac; }

# ours PATCH LEVEL VECTOR ROUND SECONDS [RENDERER]: one timed render of bench/PATCH.ghp; prints
# the CPU seconds, or FAIL. In round 1 (not in the probe, round 0) the render is checked with
# verify.py and its bytes compared with the first level's render of the same patch and vector
# size (by either renderer).
ours() {
  local patch=$1 level=$2 vector=$3 round=$4 len=$5 bin=${6:-$grainhost} out=$tmp/$1.wav t sum
  rm -f "$out"
  if ! t=$(GRAINHOST_SIMD=$level timed "$tmp/log" "$bin" render "$root/bench/$patch.ghp" \
             -d "${len}s" --vector "$vector" -b 32 -o "$out" -q); then
    echo "$bin failed on $patch.ghp ($level, vector $vector):" >&2; cat "$tmp/log" >&2
    echo FAIL; return 0
  fi
  if ((round == 1)); then
    # shellcheck disable=SC2046
    if ((can_verify)) && ! python3 "$verify" "$out" "$len" $(model_of "$patch") >&2; then
      echo FAIL; return 0
    fi
    sum=$(sha256sum <"$out" | cut -d' ' -f1)
    if [[ -f $tmp/sum_${patch}_$vector ]]; then
      if [[ $sum != $(cat "$tmp/sum_${patch}_$vector") ]]; then
        echo "$patch.ghp at $level, vector $vector ($bin): not the same samples as at ${levels[0]}" >&2
        echo FAIL; return 0
      fi
    else
      echo "$sum" >"$tmp/sum_${patch}_$vector"
      if [[ $vector == 64 && $with_pd != 0 ]]; then cp "$out" "$tmp/keep_$patch.wav"; fi
      if [[ -n ${KEEP:-} ]]; then mkdir -p "$KEEP" && cp "$out" "$KEEP/grainhost-$patch-v$vector.wav"; fi
    fi
  fi
  echo "$t"
}

# pd_run PATCH ROUND: one timed render by a batch Pd with our library of bench/PATCH.ghp
# converted by ghp2pd (once, in round 1); in round 1 the render must hold the samples of
# grainhost's render of PATCH at vector 64.
pd_run() {
  local patch=$1 round=$2 dir=$tmp/pd_$1 t
  if ((round == 1)); then
    rm -rf "$dir"
    if ! "$ghp2pd" convert "$root/bench/$patch.ghp" "$dir" "${secs}s" >"$tmp/pd_rate_$patch" 2>"$tmp/log"; then
      echo "ghp2pd failed on $patch.ghp:" >&2; cat "$tmp/log" >&2; echo FAIL; return 0
    fi
  fi
  [[ -f $dir/case.pd ]] || { echo FAIL; return 0; }
  rm -f "$dir/pd_out.wav"
  t=$(timed "$tmp/log" pd -nogui -batch -noaudio -nrt -noprefs -stderr -path "$pd_lib" \
        -r "$(cat "$tmp/pd_rate_$patch")" "$dir/case.pd") || true
  if grep -q -E "couldn't create|^error:" "$tmp/log" || [[ ! -f $dir/pd_out.wav || -z $t ]]; then
    echo "pd failed on $patch.ghp:" >&2; cat "$tmp/log" >&2; echo FAIL; return 0
  fi
  if ((round == 1)) && [[ $patch != w0_* ]] &&
     ! "$ghp2pd" compare "$tmp/keep_$patch.wav" "$dir/pd_out.wav" >"$tmp/log" 2>&1; then
    echo "Pd's render of $patch.ghp differs from grainhost's:" >&2; cat "$tmp/log" >&2; echo FAIL; return 0
  fi
  if ((round == 1)) && [[ -n ${KEEP:-} ]]; then mkdir -p "$KEEP" && cp "$dir/pd_out.wav" "$KEEP/pd-$patch.wav"; fi
  echo "$t"
}

# The automatic length: 10 s probes of each workload at the cheapest level and vector size.
if [[ $secs == auto ]]; then
  probe=10 top=${levels[-1]} vmax=0
  for v in "${vectors[@]}"; do ((v > vmax)) && vmax=$v; done
  per_s=
  for w in "${workloads[@]}"; do
    lw=${w,,}
    cw=$(ours "$lw" "$top" "$vmax" 0 $probe)
    c0=$(ours "w0_$lw" "$top" "$vmax" 0 $probe)
    [[ $cw == FAIL || $c0 == FAIL ]] && { echo "the probe render failed" >&2; exit 1; }
    per_s=$(awk -v a="$cw" -v b="$c0" -v p="$probe" -v m="$per_s" \
              'BEGIN { n = (a - b) / p; if (n < 1e-5) n = 1e-5; print (m == "" || n < m) ? n : m }')
  done
  secs=$(awk -v n="$per_s" -v m="$min_net" \
           'BEGIN { s = m / n; s = 10 * int((s + 9.999) / 10); if (s < 10) s = 10; if (s > 3600) s = 3600; print s }')
  echo "length: $secs s (probe at $top, vector $vmax: $per_s s of net CPU per audio second)" >&2
fi

# results: lines "engine level vector workload round cpu w0cpu"
: >"$tmp/results"
for ((r = 1; r <= runs; r++)); do
  echo "round $r of $runs ($secs s renders)..." >&2
  for v in "${vectors[@]}"; do
    for w in "${workloads[@]}"; do
      lw=${w,,}
      for l in "${levels[@]}"; do
        cw=$(ours "$lw" "$l" "$v" "$r" "$secs")
        c0=$(ours "w0_$lw" "$l" "$v" "$r" "$secs")
        [[ $cw == FAIL || $c0 == FAIL ]] && status=1
        echo "grainhost $l $v $w $r $cw $c0" >>"$tmp/results"
        if [[ -n $against ]]; then
          aw=$(ours "$lw" "$l" "$v" "$r" "$secs" "$against")
          a0=$(ours "w0_$lw" "$l" "$v" "$r" "$secs" "$against")
          [[ $aw == FAIL || $a0 == FAIL ]] && status=1
          echo "against $l $v $w $r $aw $a0" >>"$tmp/results"
        fi
      done
    done
  done
  if [[ $with_pd != 0 ]]; then
    for w in "${workloads[@]}"; do
      lw=${w,,}
      pw=$(pd_run "$lw" "$r")
      p0=$(pd_run "w0_$lw" "$r")
      [[ $pw == FAIL || $p0 == FAIL ]] && status=1
      echo "pd - 64 $w $r $pw $p0" >>"$tmp/results"
    done
  fi
  if [[ $with_peers != 0 ]]; then
    # peer lines: "peer workload audio_seconds cpu_seconds realtime_factor"
    for w in "${workloads[@]}" W0; do
      RUNS=1 "$peers_dir/run.sh" "$w" "$secs" >"$tmp/peers_$w" || status=1
    done
    for w in "${workloads[@]}"; do
      while read -r peer _ _ cpu _; do
        [[ -n $peer ]] || continue
        c0=$(awk -v p="$peer" '$1 == p { print $4 }' "$tmp/peers_W0")
        echo "$peer - - $w $r $cpu ${c0:-FAIL}" >>"$tmp/results"
      done <"$tmp/peers_$w"
    done
  fi
done

# The table: per engine, level, vector size and workload, the median of the rounds' net cost
# per grain-sample and its spread. "best peer / grainhost" compares the cheapest peer doing the
# whole workload with each level (above 1: grainhost is cheaper). scsynth:GrainIn grains the
# current input sample (no transposition, no delay): it is listed but not ranked as the best W2
# peer. The goals per level are those for vector 64; smaller vectors are compared with 64.
awk -v secs="$secs" -v runs="$runs" -v levels="${levels[*]}" -v vectors="${vectors[*]}" '
  function ok(x) { return x ~ /^[0-9.]+$/ }
  # sorted(LIST, A): the numbers of the blank-separated LIST into A[1..m], ascending; returns m
  function sorted(list, a,   m, i, j, t) {
    m = split(list, a, " ")
    for (i = 2; i <= m; i++) {
      t = a[i] + 0
      for (j = i - 1; j >= 1 && a[j] + 0 > t; j--) a[j + 1] = a[j]
      a[j + 1] = t
    }
    return m
  }
  function median(list,   a, m) { m = sorted(list, a); return m ? a[int((m + 1) / 2)] : "" }
  function lo(list,   a, m) { m = sorted(list, a); return a[1] }
  function hi(list,   a, m) { m = sorted(list, a); return a[m] }
  {
    key = $1 SUBSEP $2 SUBSEP $3 SUBSEP $4
    if (!(key in seen)) { seen[key] = 1; order[++nk] = key; eng[nk] = $1; lev[nk] = $2; vec[nk] = $3; wl[nk] = $4 }
    if (ok($6) && ok($7)) {
      ns[key] = ns[key] " " ($6 - $7) / secs / 4.41e6 * 1e9
      cw[key] = cw[key] " " $6; c0[key] = c0[key] " " $7
    } else failed[key] = 1
  }
  END {
    printf "%-22s %-9s %6s %-4s %4s %9s %9s %9s %15s\n", "engine", "level", "vector", "work", "runs",
           "cpu s", "W0 cpu s", "ns/g-smp", "spread"
    for (i = 1; i <= nk; i++) {
      k = order[i]
      m = split(ns[k], tmp, " ")
      if (m == 0 || (k in failed)) {
        printf "%-22s %-9s %6s %-4s %4d %9s %9s %9s %15s\n", eng[i], lev[i], vec[i], wl[i], m, "", "", "FAIL", ""
        continue
      }
      med = median(ns[k])
      printf "%-22s %-9s %6s %-4s %4d %9.3f %9.3f %9.2f %7.2f..%-7.2f\n", eng[i], lev[i], vec[i], wl[i], m,
             median(cw[k]), median(c0[k]), med, lo(ns[k]), hi(ns[k])
      if (eng[i] == "grainhost") ours[lev[i], vec[i], wl[i]] = med
      else if (eng[i] == "against") them[lev[i], vec[i], wl[i]] = med
      else if (eng[i] == "pd") inpd[wl[i]] = med
      else if (eng[i] != "scsynth:GrainIn" && (!(wl[i] in best) || med < best[wl[i]])) {
        best[wl[i]] = med; bestname[wl[i]] = eng[i]
      }
    }
    goal["avx512", "W1"] = 0.55; goal["avx512", "W2"] = 0.6
    goal["avx2", "W1"] = 0.8;    goal["avx2", "W2"] = 0.8
    goal["sse2", "W1"] = 1.4;    goal["sse2", "W2"] = 1.2
    nl = split(levels, L, " "); nv = split(vectors, V, " ")
    split("W1 W2", W, " ")
    for (j = 1; j <= 2; j++) {
      w = W[j]
      for (a = 1; a <= nl; a++) {
        l = L[a]
        if (!((l, 64, w) in ours)) continue
        x = ours[l, 64, w]
        line = sprintf("%s %s: %.2f ns", w, l, x)
        if ((l, w) in goal)
          line = line sprintf(", goal %.2f %s", goal[l, w], x <= goal[l, w] ? "met" : "not met")
        if (w in best && x > 0)
          line = line sprintf("; best peer %s %.2f ns / grainhost = %.2f", bestname[w], best[w], best[w] / x)
        print line
      }
      for (a = 1; a <= nl; a++) {
        l = L[a]
        if (!((l, 64, w) in ours) || ours[l, 64, w] <= 0) continue
        line = ""
        for (b = 1; b <= nv; b++) {
          v = V[b]
          if (v == 64 || !((l, v, w) in ours)) continue
          r = ours[l, v, w] / ours[l, 64, w]
          g = v == 16 ? sprintf(" (goal 1.5 %s)", r <= 1.5 ? "met" : "not met") : \
              v == 8 ? sprintf(" (goal 2 %s)", r <= 2 ? "met" : "not met") : ""
          line = line sprintf("%s vector %d: %.2fx%s", line == "" ? "" : ",", v, r, g)
        }
        if (line != "") printf "%s %s, cost against vector 64:%s\n", w, l, line
      }
      if (w in inpd && ((L[nl], 64, w) in ours) && ours[L[nl], 64, w] > 0)
        printf "%s: in Pd %.2f ns, grainhost %.2f ns at %s: Pd / grainhost = %.2f (within 10 %%: %s)\n",
               w, inpd[w], ours[L[nl], 64, w], L[nl], inpd[w] / ours[L[nl], 64, w],
               inpd[w] <= 1.1 * ours[L[nl], 64, w] ? "yes" : "no"
    }
    for (i = 1; i <= nk; i++)
      if (eng[i] == "grainhost" && ((lev[i], vec[i], wl[i]) in them) && them[lev[i], vec[i], wl[i]] > 0)
        printf "%s %s, vector %s: grainhost / against = %.3f (%.2f / %.2f ns)\n", wl[i], lev[i], vec[i],
               ours[lev[i], vec[i], wl[i]] / them[lev[i], vec[i], wl[i]], ours[lev[i], vec[i], wl[i]],
               them[lev[i], vec[i], wl[i]]
    for (i = 1; i <= nk; i++)
      if (eng[i] == "grainhost" && lev[i] == L[nl]) {
        k = order[i]
        if (split(cw[k], tmp, " ") && median(cw[k]) - median(c0[k]) < 2)
          printf "note: %s at %s, vector %s: %.3f s net, under 2 s\n", wl[i], lev[i], vec[i],
                 median(cw[k]) - median(c0[k])
      }
  }' "$tmp/results"
exit $status
