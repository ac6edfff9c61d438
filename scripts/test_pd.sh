#!/usr/bin/env bash
# The Pure Data leg of the tests: installs Pd (puredata-core, puredata-dev, and pd-cyclone, whose
# [buffer~] abstraction a test plays envelopes from; without recommends),
# builds the normal and the ASan + UBSan builds (the same configurations as scripts/test.sh; run from
# it, only what needs Pd is new: the Pd library brindel~.pd_linux, carvell~.pd_linux), and runs the Pd
# tests in a headless batch Pd (pd/tests/run_all.sh): both externals load and play, boxes deleted and
# made again while DSP runs, bad input, and the same samples as `grainhost render` for every case of
# pd/tests/cases. The ASan build's binaries run in pd with the ASan runtime preloaded.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh puredata-core puredata-dev pd-cyclone

build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j2
}
build build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGH_WERROR=ON
pd/tests/run_all.sh build/release
pd_ctests='^(pd_library_|Shadow\.)' # the library folder's tests (pd/tests/lib) and pd_shadow_test
ctest --test-dir build/release -R "$pd_ctests" --output-on-failure

build build/asan -DCMAKE_BUILD_TYPE=Debug -DGH_WERROR=ON -DGH_SANITIZE=ON -DGH_BENCH=OFF
pd/tests/run_all.sh build/asan -a
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan -R "$pd_ctests" --output-on-failure
