#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test twice: a normal build and an
# AddressSanitizer + UndefinedBehaviorSanitizer build. Warnings are errors. The normal build is
# scripts/build.sh's "release" (build/release), the one scripts/demo.sh builds a part of: after the
# demo only the rest is built.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

scripts/build.sh release
ctest --test-dir build/release --output-on-failure -j2

scripts/build.sh build/asan -DCMAKE_BUILD_TYPE=Debug -DGH_WERROR=ON -DGH_SANITIZE=ON -DGH_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j2
scripts/test_pd.sh                 # the Pure Data library in a headless Pd (docs/pd.md)
scripts/test_play.sh build/release # grainhost play through JACK's dummy backend (docs/play.md)
scripts/test_arm64.sh              # cross-built for arm64, tests under qemu-user (docs/validation.md)
