#!/usr/bin/env bash
# Builds the Pure Data library (brindel~, carvell~, their help patches and examples) and installs
# the folder grainhost/ where Pd finds it for the current user.
#
#   scripts/pd-install.sh [--prefix DIR] [--build DIR] [--lib DIR]
#
#   --prefix DIR  install into DIR/grainhost. Default: $GRAINHOST_PD_PREFIX, else
#                 ~/.local/lib/pd/extra, the first folder Pd 0.53 searches for the current user.
#   --build DIR   the CMake build folder (default build/pd-install).
#   --lib DIR     install this already built library folder instead of building one.
#
# An existing DIR/grainhost is replaced only when it holds a grainhost library (brindel~.pd_linux).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

prefix=${GRAINHOST_PD_PREFIX:-$HOME/.local/lib/pd/extra}
build=$root/build/pd-install
lib=
usage() { sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; }
while [ $# -gt 0 ]; do
  case $1 in
    --prefix) [ $# -ge 2 ] || { usage >&2; exit 2; }; prefix=$2; shift 2 ;;
    --prefix=*) prefix=${1#--prefix=}; shift ;;
    --build) [ $# -ge 2 ] || { usage >&2; exit 2; }; build=$2; shift 2 ;;
    --lib) [ $# -ge 2 ] || { usage >&2; exit 2; }; lib=$2; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "pd-install: unknown argument $1" >&2; usage >&2; exit 2 ;;
  esac
done
[ -n "$prefix" ] || { echo "pd-install: empty prefix" >&2; exit 2; }

if [ -z "$lib" ]; then
  "$root/scripts/setup.sh" puredata-core puredata-dev
  # The project's normal build, limited to the Pd library's targets (no tests, no benchmarks).
  cmake -S "$root" -B "$build" -G Ninja -DGH_PD=ON -DGH_TESTS=OFF -DGH_BENCH=OFF >/dev/null
  cmake --build "$build" -j2 --target gh_pd_library
  lib=$build/pd/grainhost
fi
for f in brindel~.pd_linux carvell~.pd_linux brindel~-help.pd carvell~-help.pd; do
  [ -f "$lib/$f" ] || { echo "pd-install: $lib/$f is missing (was the library built?)" >&2; exit 1; }
done

dest=$prefix/grainhost
if [ -e "$dest" ] && [ ! -f "$dest/brindel~.pd_linux" ] && [ -n "$(ls -A "$dest" 2>/dev/null)" ]; then
  echo "pd-install: $dest exists and is not a grainhost library; not replacing it" >&2
  exit 1
fi
mkdir -p "$prefix"
# Copy beside the old folder first, then swap, so an interrupted copy never leaves half a library.
stage=$(mktemp -d "$prefix/.grainhost-install.XXXXXX")
trap 'rm -rf "$stage"' EXIT
cp -R "$lib/." "$stage/grainhost"
chmod -R u+rwX,go+rX "$stage/grainhost"
if [ -e "$dest" ]; then
  mv "$dest" "$stage/old"
fi
mv "$stage/grainhost" "$dest"
dest=$(cd "$dest" && pwd)

echo "pd-install: installed the grainhost Pd library in $dest"
case $(cd "$prefix" && pwd) in
  "$HOME/.local/lib/pd/extra"|"$HOME/pd-externals"|/usr/local/lib/pd-externals|/usr/lib/pd/extra)
    ;;
  *)
    echo "pd-install: Pd does not search $prefix by default: add it to Pd's path"
    echo "            (File > Preferences > Path), or start pd with -path $prefix" ;;
esac
cat <<EOF
Open the help:    pd "$dest/brindel~-help.pd"    (and carvell~-help.pd; in Pd: File > Open)
In your patches:  [declare -path grainhost]   then   [brindel~ env 2]   [carvell~ env 2 2000]
Examples:         $dest/examples/
EOF
