#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the renderer need, when any is missing.
# Extra package names given as arguments are installed too (the scripts of optional legs pass
# theirs): scripts/setup.sh [PACKAGE...]
set -euo pipefail

packages=(g++ cmake ninja-build pkg-config libgtest-dev libgmock-dev libbenchmark-dev libsndfile1-dev
          clang-14 libclang-rt-14-dev) # clang and the libFuzzer runtime: scripts/fuzz.sh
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
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
