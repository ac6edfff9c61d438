#!/usr/bin/env bash
# scripts/pd-install.sh into temporary folders, then a batch Pd started as a user starts it (no
# -path, no -noprefs; HOME is the temporary folder, so Pd's user folders are the temporary ones):
#   - the default install lands in ~/.local/lib/pd/extra/grainhost and says so, with the help's path;
#   - that Pd opens the installed brindel~-help.pd (given on its command line) with no error line,
#     and the help sounds once DSP is on;
#   - Help on a [brindel~] or [carvell~] box (the GUI's popup message) opens the installed help;
#   - a new patch saved in another folder creates [brindel~ env 2] and [carvell~ env 2 2000] with
#     the one line [declare -path grainhost] (and [grainhost/brindel~ env 2] without it), and plays;
#     without the declare line [brindel~ env 2] is not found, which is why the help shows the line;
#   - --prefix and GRAINHOST_PD_PREFIX install elsewhere; a reinstall replaces the library; a
#     folder grainhost/ that is not a grainhost library is left alone.
#
#   pd/tests/lib/test_install.sh [-l LIBDIR]
#
# -l LIBDIR: install this built library folder (pd-install.sh --lib) instead of building one with
# pd-install.sh's own build (which takes minutes).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
# shellcheck source=patch_tap.sh
. "$here/patch_tap.sh"
install=("$root/scripts/pd-install.sh")
while getopts "l:" opt; do
  case $opt in
    l) install+=(--lib "$(cd "$OPTARG" && pwd)") ;;
    *) echo "usage: $0 [-l LIBDIR]" >&2; exit 2 ;;
  esac
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0
check() { # check DESCRIPTION COMMAND...
  if "${@:2}"; then echo "ok: $1"; else echo "FAIL: $1"; fail=1; fi
}
# Pd as a user starts it: the user's HOME, no -path, no -noprefs (headless and offline for the test).
user_pd() { # user_pd LOG ARGS...
  local log=$1; shift
  (cd "$tmp/elsewhere" && HOME=$tmp/home timeout 60 pd -nogui -batch -noaudio -nrt -stderr "$@") \
    >"$log" 2>&1 || { echo "pd failed or did not quit (status $?)"; cat "$log"; return 1; }
}
clean_log() { ! grep -E "couldn't create|^error:|warning:" "$1"; }
sounds() { # sounds LOG TAG
  local db
  db=$(loudest "$1" "$2")
  awk -v d="$db" 'BEGIN { exit !(d >= 50) }' || { echo "silent: loudest level $db dB"; return 1; }
}
mkdir -p "$tmp/home" "$tmp/elsewhere"

# 1. The default prefix, for the user whose HOME is $tmp/home.
HOME=$tmp/home "${install[@]}" >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log"; exit 1; }
cat "$tmp/install.log"
dest=$tmp/home/.local/lib/pd/extra/grainhost
check "installed into ~/.local/lib/pd/extra/grainhost" \
  test -f "$dest/brindel~.pd_linux" -a -f "$dest/carvell~.pd_linux" -a -f "$dest/brindel~-help.pd" \
       -a -f "$dest/carvell~-help.pd" -a -f "$dest/examples/bells.wav" -a -f "$dest/LICENSE"
check "pd-install says where the library went and how to open the help" \
  grep -q "installed the grainhost Pd library in $dest" "$tmp/install.log"
check "pd-install prints the help patch's path" grep -q "$dest/brindel~-help.pd" "$tmp/install.log"
no_stage() { ! compgen -G "$1/.grainhost-install.*" >/dev/null; }
check "no staging folder is left behind" no_stage "$tmp/home/.local/lib/pd/extra"

# 2. The installed help, given on pd's command line, and a patch that taps it and quits.
write_driver "$tmp/elsewhere/quit.pd" "$(tap_messages "$dest/brindel~-help.pd" help-level)" 3000
if user_pd "$tmp/help.log" "$dest/brindel~-help.pd" quit.pd; then
  check "the installed brindel~-help.pd opens with no error line" clean_log "$tmp/help.log"
  check "the installed brindel~-help.pd sounds" sounds "$tmp/help.log" help-level
  check "both binaries loaded from the installed folder" grep -q "carvell~ v2.0" "$tmp/help.log"
else
  fail=1
fi

# 3. A new patch in another folder, with and without the declare line.
cat >"$tmp/elsewhere/mine.pd" <<'PATCH'
#N canvas 0 50 600 400 12;
#X declare -path grainhost;
#X obj 20 20 declare -path grainhost;
#X obj 20 60 array define mine-env 1024;
#X obj 20 100 loadbang;
#X msg 20 130 \; mine-env cosinesum 1024 0.5 -0.5 \; pd dsp 1;
#X obj 300 60 osc~ 10;
#X obj 300 100 brindel~ mine-env 2;
#X obj 300 140 env~ 4096;
#X obj 300 170 print mine-brindel;
#X obj 20 200 delay 2000;
#X msg 20 230 \; pd quit;
#X obj 300 220 carvell~ mine-env 2 2000;
#X obj 300 260 env~ 4096;
#X obj 300 290 print mine-carvell;
#X connect 2 0 3 0;
#X connect 2 0 8 0;
#X connect 4 0 5 0;
#X connect 5 0 6 0;
#X connect 6 0 7 0;
#X connect 8 0 9 0;
#X connect 5 0 10 0;
#X connect 4 0 10 1;
#X connect 10 0 11 0;
#X connect 11 0 12 0;
PATCH
if user_pd "$tmp/mine.log" mine.pd; then
  check "a new patch with [declare -path grainhost] creates both objects" clean_log "$tmp/mine.log"
  check "... and brindel~ plays in it" sounds "$tmp/mine.log" mine-brindel
  check "... and carvell~ plays in it" sounds "$tmp/mine.log" mine-carvell
else
  fail=1
fi
# Right-click > Help on each object (the popup's "done-popup 2 X Y" that Pd's GUI sends) opens the
# help patch from the installed folder.
cat >"$tmp/elsewhere/popup.pd" <<'PATCH'
#N canvas 0 50 450 300 12;
#X declare -path grainhost;
#X obj 100 100 brindel~ env 2;
#X obj 100 150 carvell~ env 2 2000;
#X obj 20 20 loadbang;
#X msg 20 50 \; pd-popup.pd done-popup 2 105 105 \; pd-popup.pd done-popup 2 105 155 \; pd quit;
#X connect 2 0 3 0;
PATCH
if user_pd "$tmp/popup.log" -verbose popup.pd; then
  for cls in brindel carvell; do
    check "Help on [$cls~] opens the installed $cls~-help.pd" \
      grep -q "tried $dest/*$cls~-help.pd and succeeded" <(sed 's|//*|/|g' "$tmp/popup.log")
  done
  check "... with no error line" clean_log "$tmp/popup.log"
else
  fail=1
fi

# Without the declare line (one box fewer: every index after it moves down by one).
awk '/declare -path grainhost/ { next }
     /^#X connect/ { $3 -= 1; $5 -= 1; print $0; next } { print }' "$tmp/elsewhere/mine.pd" \
  | sed -e 's/ brindel~ mine-env/ grainhost\/brindel~ mine-env/' \
        -e 's/ carvell~ mine-env/ grainhost\/carvell~ mine-env/' >"$tmp/elsewhere/prefixed.pd"
if user_pd "$tmp/prefixed.log" prefixed.pd; then
  check "[grainhost/brindel~ ...] and [grainhost/carvell~ ...] create without the declare line" \
    clean_log "$tmp/prefixed.log"
  check "... and play" sounds "$tmp/prefixed.log" mine-brindel
  check "... and play (carvell~)" sounds "$tmp/prefixed.log" mine-carvell
else
  fail=1
fi
printf '#N canvas 0 50 450 300 12;\n#X obj 20 20 brindel~ env 2;\n#X obj 20 60 loadbang;\n#X msg 20 90 \\; pd quit;\n#X connect 1 0 2 0;\n' \
  >"$tmp/elsewhere/nodeclare.pd"
if user_pd "$tmp/nodeclare.log" nodeclare.pd; then
  check "without the declare line [brindel~ env 2] is not found" grep -q "couldn't create" "$tmp/nodeclare.log"
else
  fail=1
fi

# 4. Other prefixes, reinstalling, and a foreign folder.
HOME=$tmp/home "${install[@]}" --prefix "$tmp/other" >"$tmp/other.log" 2>&1 || { cat "$tmp/other.log"; fail=1; }
check "--prefix DIR installs into DIR/grainhost" test -f "$tmp/other/grainhost/brindel~.pd_linux"
check "... and says that Pd does not search DIR by default" grep -q "does not search" "$tmp/other.log"
HOME=$tmp/home GRAINHOST_PD_PREFIX=$tmp/env "${install[@]}" >/dev/null 2>&1 || fail=1
check "GRAINHOST_PD_PREFIX=DIR installs into DIR/grainhost" test -f "$tmp/env/grainhost/carvell~.pd_linux"
echo stale >"$tmp/other/grainhost/stale.txt"
HOME=$tmp/home "${install[@]}" --prefix "$tmp/other" >/dev/null 2>&1 || fail=1
check "a reinstall replaces the library folder" test ! -e "$tmp/other/grainhost/stale.txt" -a -f "$tmp/other/grainhost/brindel~.pd_linux"
mkdir -p "$tmp/foreign/grainhost"
echo mine >"$tmp/foreign/grainhost/notes.txt"
if HOME=$tmp/home "${install[@]}" --prefix "$tmp/foreign" >"$tmp/foreign.log" 2>&1; then
  echo "FAIL: pd-install replaced a folder that is not a grainhost library"; fail=1
else
  check "a foreign grainhost/ folder is left alone" test -f "$tmp/foreign/grainhost/notes.txt" -a ! -e "$tmp/foreign/grainhost/brindel~.pd_linux"
fi
exit $fail
