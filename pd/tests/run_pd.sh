#!/usr/bin/env bash
# Runs one patch in a headless, batch Pd with our library on the search path, prints Pd's log and
# fails when the log has a "couldn't create" or an "error:" line, or when Pd did not quit by itself
# within the time limit (the patch must end with "; pd quit"). Pd's exit status says nothing (it is 0
# even when objects fail to create), so the log is what is read.
#
#   pd/tests/run_pd.sh [-l LIBDIR] [-r RATE] [-t SECONDS] [-a] [-x REGEX] PATCH [PD OPTIONS...]
#
# LIBDIR: the library folder (default: $GH_PD_LIB, else build/release/pd/grainhost). -a: the binaries
# were built with AddressSanitizer: its runtime is preloaded into pd. -x: error lines matching the
# extended regular expression REGEX are expected (a test of bad input) and do not fail the run.
# Extra arguments go to pd.
set -uo pipefail
lib=${GH_PD_LIB:-}
rate=
limit=60
asan=0
expected=
while getopts "l:r:t:ax:" opt; do
  case $opt in
    l) lib=$OPTARG ;;
    r) rate=$OPTARG ;;
    t) limit=$OPTARG ;;
    a) asan=1 ;;
    x) expected=$OPTARG ;;
    *) echo "usage: $0 [-l LIBDIR] [-r RATE] [-t SECONDS] [-a] [-x REGEX] PATCH [PD OPTIONS...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -ge 1 ] || { echo "usage: $0 [-l LIBDIR] [-r RATE] [-t SECONDS] [-a] [-x REGEX] PATCH [PD OPTIONS...]" >&2; exit 2; }
patch=$1; shift
[ -n "$lib" ] || lib="$(cd "$(dirname "$0")/../.." && pwd)/build/release/pd/grainhost"
[ -f "$patch" ] || { echo "run_pd: no patch $patch" >&2; exit 2; }

args=(-nogui -batch -noaudio -nrt -noprefs -stderr -path "$lib")
[ -n "$rate" ] && args+=(-r "$rate")
env_pre=()
if [ "$asan" = 1 ]; then
  runtime=$(gcc -print-file-name=libasan.so)
  env_pre=(env "LD_PRELOAD=$runtime" "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"
           "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
fi

log=$(mktemp)
trap 'rm -f "$log"' EXIT
"${env_pre[@]}" timeout "$limit" pd "${args[@]}" "$@" "$patch" >"$log" 2>&1
status=$?
cat "$log"
if [ $status -eq 124 ]; then
  echo "run_pd: $patch: pd did not quit within $limit s" >&2
  exit 1
fi
if [ $status -ne 0 ]; then
  echo "run_pd: $patch: pd ended with status $status" >&2
  exit 1
fi
errors=$(grep -E "couldn't create|^error:|ERROR: AddressSanitizer|runtime error:" "$log")
[ -n "$expected" ] && errors=$(grep -v -E -- "$expected" <<<"$errors")
if [ -n "$errors" ]; then
  echo "run_pd: $patch: the log has an error line" >&2
  exit 1
fi
exit 0
