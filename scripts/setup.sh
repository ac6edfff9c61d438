#!/usr/bin/env bash
# Installs the Debian packages the build, the tests, the demo and the renderer need, when any is
# missing: compiler, build tools, the test and benchmark libraries, libsndfile, sox to listen to
# and look at renders, and PortAudio and liblo for grainhost play. Extra package names given as
# arguments are installed too (the scripts of optional legs pass theirs: scripts/fuzz.sh its clang,
# scripts/pictures.sh its plotter, scripts/test_play.sh JACK):
#   scripts/setup.sh [PACKAGE...]
set -euo pipefail

packages=(g++ cmake ninja-build pkg-config libgtest-dev libgmock-dev libbenchmark-dev libsndfile1-dev sox)
packages+=(portaudio19-dev liblo-dev) # grainhost play: the sound card (PortAudio) and OSC (liblo)
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  # Waits for another package manager (an unattended upgrade, a second script) rather than failing.
  apt=(apt-get -o DPkg::Lock::Timeout=600)
  "${sudo_cmd[@]}" "${apt[@]}" update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" "${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}"
fi
