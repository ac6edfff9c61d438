#!/usr/bin/env bash
# Installs what is missing, builds what the demo needs (the host runtime, both externals and the
# renderer) and renders the built-in demo patch with grainhost render. Arguments go to grainhost
# render, and paths in them are taken from the folder you are in:
#   scripts/demo.sh                 # writes grainhost-demo.wav here
#   scripts/demo.sh -o demo.flac
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
# The folder and configure options of scripts/test.sh (keep the two in step): the test command then
# builds only what the demo left out.
"$root/scripts/build.sh" build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGH_WERROR=ON \
  -- grainhost brindel_external carvell_external
exec "$root/build/release/tools/grainhost" render "$@"
