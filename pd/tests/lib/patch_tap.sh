# shellcheck shell=bash
# Sourced by the library's patch tests: the messages that tap the main box of an opened patch.
#
# box_index FILE prints "INDEX COUNT": the index of the patch's main box among its top-level boxes
# (the first brindel~/carvell~ box whose envelope argument is a "<name>-<name>" array) and the number
# of top-level boxes (the next box made by dynamic patching gets COUNT). Pd numbers the boxes of a
# canvas in file order; a subpatch or graph counts once, at its "#X restore". -1 when there is none.
box_index() {
  awk 'BEGIN { depth = 0; n = 0; found = -1 }
       /^#N canvas/ { depth++; next }
       /^#X restore/ { depth--; if (depth == 1) n++; next }
       depth == 1 && /^#X (obj|msg|text|floatatom|symbolatom|listbox) / {
         if (found < 0 && $0 ~ /^#X obj -?[0-9]+ -?[0-9]+ (brindel|carvell)~ [a-z]+-[a-z]+ /) found = n
         n++ }
       END { print found, n }' "$1"
}

# tap_messages FILE TAG prints the message-box text (each message after "\;") that adds
# [env~ 4096] -> [print TAG] to the canvas of the opened patch FILE, fed by its main box's first
# outlet. Fails when the patch has no main box.
tap_messages() {
  local path=$1 tag=$2 name idx count
  name=$(basename "$path")
  read -r idx count < <(box_index "$path")
  if [ "$idx" -lt 0 ]; then
    echo "no brindel~/carvell~ box with an envelope array in $path" >&2
    return 1
  fi
  printf ' \\; pd-%s obj 10 10 env~ 4096 \\; pd-%s obj 10 40 print %s \\; pd-%s connect %d 0 %d 0 \\; pd-%s connect %d 0 %d 0' \
    "$name" "$name" "$tag" "$name" "$idx" "$count" "$name" "$count" "$((count + 1))"
}

# write_driver FILE MESSAGES MS: a patch that sends MESSAGES and "; pd dsp 1" at load and quits
# after MS ms of logical time (in -batch a patch has to quit by itself).
write_driver() {
  cat >"$1" <<DRIVER
#N canvas 0 50 450 300 12;
#X obj 10 10 loadbang;
#X msg 10 40 $2 \\; pd dsp 1;
#X obj 10 90 delay $3;
#X msg 10 120 \\; pd quit;
#X connect 0 0 1 0;
#X connect 0 0 2 0;
#X connect 2 0 3 0;
DRIVER
}

# loudest LOG TAG: the loudest [env~] report (Pd's dB) printed under TAG, 0 when none.
loudest() {
  awk -v t="$2:" '$1 == t && $2 + 0 > m { m = $2 + 0 } END { print m + 0 }' "$1"
}
