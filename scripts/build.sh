#!/usr/bin/env bash
# Configures and builds one configuration, everything or only the targets after "--":
#   scripts/build.sh DIR [cmake options...] [-- TARGET...]
#   scripts/build.sh release [-- TARGET...]
# "release" is build/release with the options of the test command; scripts/test.sh, demo.sh and
# pictures.sh all build it this way, so they share one build and none reconfigures it.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1; shift
if [ "$dir" = release ]; then
  dir=build/release
  set -- -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGH_WERROR=ON "$@"
fi
options=()
while (($#)) && [ "$1" != "--" ]; do options+=("$1"); shift; done
(($#)) && shift
cmake -S . -B "$dir" -G Ninja "${options[@]}" >/dev/null
cmake --build "$dir" -j2 ${1:+--target "$@"}
