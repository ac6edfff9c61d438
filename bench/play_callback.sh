#!/usr/bin/env bash
# The audio callback of grainhost play under W1 (bench/w1.ghp: 2000 grains/s of 50 ms, about 100
# overlapping): played at 48 kHz with 64-sample vectors, one vector per callback, through JACK's
# dummy backend (a period of 64 frames, 1.33 ms), for SECONDS (default 60). Reports the worst and
# the 99.9th percentile callback time as a fraction of the callback's period, and the mean, as
# grainhost play measures them around its callback (docs/play.md). Not part of the tests.
#
# Usage: bench/play_callback.sh [SECONDS]
# Environment: GRAINHOST=... (default build/release/tools/grainhost)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-60}
grainhost=${GRAINHOST:-$root/build/release/tools/grainhost}
if ! [[ $secs =~ ^[0-9]+$ ]] || ((secs < 1)); then
  echo "usage: bench/play_callback.sh [SECONDS] (a whole number of seconds, got '$secs')" >&2; exit 2
fi
[ -x "$grainhost" ] || { echo "bench/play_callback.sh: no $grainhost (scripts/build.sh build/release)" >&2; exit 2; }
"$root/scripts/setup.sh" jackd2 >/dev/null

server="grainhost-bench-$$"
log=$(mktemp /tmp/grainhost-jackd-XXXXXX.log)
jackd_pid=
trap 'kill $jackd_pid 2>/dev/null || true; wait $jackd_pid 2>/dev/null || true; rm -f "$log"' EXIT
# Real-time scheduling (SCHED_FIFO, priority 70) as a live setup runs, when the system allows it;
# otherwise without, and the figures then include the time the callback was preempted.
mode=
for rt in "-R -P 70" "--no-realtime"; do
  # shellcheck disable=SC2086
  JACK_NO_AUDIO_RESERVATION=1 timeout $((secs + 120)) jackd -n "$server" $rt -d dummy -r 48000 -p 64 -C 2 -P 2 \
    >"$log" 2>&1 &
  jackd_pid=$!
  if timeout 20 jack_wait -s "$server" -w -t 10 >/dev/null 2>&1; then
    mode=$rt
    break
  fi
  kill "$jackd_pid" 2>/dev/null || true
  wait "$jackd_pid" 2>/dev/null || true
done
[ -n "$mode" ] || { echo "jackd did not start:" >&2; cat "$log" >&2; exit 1; }
[ "$mode" = "--no-realtime" ] && mode="without real-time scheduling" || mode="real-time (SCHED_FIFO 70)"

out=$(JACK_DEFAULT_SERVER="$server" "$grainhost" play "$root/bench/w1.ghp" --device jack -r 48000 --vector 64 \
        --period 64 -d "${secs}s" 2>&1 | grep '^grainhost: played')
echo "$out"
echo "W1, 48000 Hz, 64-sample vectors, ${secs} s, JACK dummy $mode, $(nproc) cores (load $(cut -d' ' -f1-3 /proc/loadavg)):"
echo "$out" | sed -E 's/.*callback worst ([0-9.]+) \(callback ([0-9]+) of ([0-9]+)\), 99\.9% ([0-9.]+), mean ([0-9.]+) of its period; ([0-9]+) longer.*/  worst \1 (callback \2 of \3), 99.9th percentile \4, mean \5 of the 1.333 ms period; \6 callbacks longer than the period/'
