#!/usr/bin/env bash
# The arm64 leg of the tests: cross-builds the project for 64-bit ARM Linux (Debian's
# crossbuild-essential-arm64, the target's libraries through multiarch), runs the unit, validation,
# renderer and replay suites under qemu-user, and checks that every render of the validation suite
# has the bits of the x86-64 reference path (recorded first from build/release with
# GRAINHOST_SIMD=reference). Benchmarks and fuzzing are off; the stress suite runs in scripts/stress.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  echo "test_arm64: adding the arm64 architecture to dpkg"
  "${sudo_cmd[@]}" dpkg --add-architecture arm64
  "${sudo_cmd[@]}" apt-get update -qq
fi
scripts/setup.sh crossbuild-essential-arm64 qemu-user \
  libgtest-dev:arm64 libgmock-dev:arm64 libsndfile1-dev:arm64

# The x86-64 reference renders of the validation suite.
if [ ! -f build/release/build.ninja ]; then
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGH_WERROR=ON >/dev/null
fi
cmake --build build/release -j2 --target validation_tests
reference=build/arm64-reference
rm -rf "$reference" && mkdir -p "$reference"
echo "test_arm64: recording the validation renders of the x86-64 reference path"
GRAINHOST_SIMD=reference GH_VALIDATION_RECORD="$PWD/$reference" \
  build/release/validation/validation_tests --gtest_brief=1

scripts/build.sh build/arm64 -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGH_WERROR=ON -DGH_BENCH=OFF -DGH_PLAY=OFF -DGH_PD=OFF
echo "test_arm64: the tests under qemu-aarch64"
# Left out, as qemu-user cannot run them (all pass in the native builds): the stress label
# (scripts/stress.sh runs it natively); the two host cases whose message thread takes the chain lock
# in a tight loop against a vector thread (under emulated threads the vector thread starves for many
# minutes); the renderer and example cases whose test process forks and then execs grainhost to
# signal it, measure its peak memory or render the examples (qemu-user's child of a fork spins before
# its first system call).
GH_VALIDATION_AGAINST="$PWD/$reference" QEMU_LD_PREFIX=/usr/aarch64-linux-gnu \
  ctest --test-dir build/arm64 --output-on-failure -j2 -LE stress \
  -E 'VectorsOnAnotherThreadWhileMessagesArrive|ThreadedModeRunsHooksAroundEveryVector|InterruptedRenderLeavesNoFile|InterruptDuringPreparationStopsBeforeTheBoxes|HangupIgnoredAtStartStaysIgnored|BuffersAreHeldOnceAtThePeak|ExamplesTest'
