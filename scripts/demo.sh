#!/usr/bin/env bash
# Installs what is missing, builds what the demo needs (the host runtime, both externals and the
# renderer) and renders the built-in demo patch with grainhost render. Arguments go to grainhost
# render, and paths in them are taken from the folder you are in:
#   scripts/demo.sh                 # writes grainhost-demo.wav here
#   scripts/demo.sh -o demo.flac
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
# build/release as scripts/test.sh configures it: the test command then builds only the rest.
"$root/scripts/build.sh" release -- grainhost brindel_external carvell_external
exec "$root/build/release/tools/grainhost" render "$@"
