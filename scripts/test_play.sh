#!/usr/bin/env bash
# grainhost play through a sound card that needs no hardware: JACK's dummy backend (Debian jackd2),
# under a server name of its own, without real-time scheduling, stopped when the tests end.
# Builds build/release as scripts/test.sh does (nothing is rebuilt after it), then runs
# tool_play_card_tests against the server. scripts/test_play.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh jackd2

build=${1:-build/release}
scripts/build.sh "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGH_WERROR=ON

server="grainhost-test-$$"
log=$(mktemp /tmp/grainhost-jackd-XXXXXX.log)
# No device reservation over D-Bus (there is no session bus here); the server lives at most
# ten minutes whatever happens.
JACK_NO_AUDIO_RESERVATION=1 timeout 600 jackd -n "$server" --no-realtime -d dummy -r 48000 -p 256 -C 2 -P 2 \
  >"$log" 2>&1 &
jackd_pid=$!
stop_server() {
  kill "$jackd_pid" 2>/dev/null || true
  wait "$jackd_pid" 2>/dev/null || true
  rm -f "$log"
}
trap stop_server EXIT

if ! timeout 20 jack_wait -s "$server" -w -t 15 >/dev/null 2>&1; then
  echo "test_play: the JACK dummy server did not start:" >&2
  cat "$log" >&2
  exit 1
fi

JACK_DEFAULT_SERVER="$server" GH_PLAY_JACK_SERVER="$server" JACK_NO_START_SERVER=1 \
  timeout 300 "$build/tools/tests/tool_play_card_tests"
