#!/usr/bin/env bash
# Renders the built-in demo and every example patch (examples/*.ghp, examples/sounds/*.ghp) and
# draws their pictures into docs/pictures/:
#   NAME.png          spectrogram, 0 to 5.5 kHz, all channels mixed (sox)
#   NAME-levels.png   for renders of more than two channels, and for the patches named in
#                     $level_plots (whose point is where the sound is): the level of each channel
#                     over time, the RMS of every 50 ms window (sox stats), drawn with gnuplot
# One command regenerates them all: scripts/pictures.sh
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh" gnuplot-nox fonts-dejavu-core
"$root/scripts/build.sh" release -- grainhost brindel_external carvell_external
grainhost="$root/build/release/tools/grainhost"
pictures="$root/docs/pictures"
work="$(mktemp -d "${TMPDIR:-/tmp}/gh_pictures.XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -p "$pictures"
level_plots=" gathering "   # the spread narrows: one output at a time instead of both

# spectrogram WAV NAME CAPTION
spectrogram() {
  sox -V1 "$1" -n remix - rate 11025 spectrogram -x 600 -y 257 -z 90 -t "$2" -c "$3" -o "$pictures/$2.png"
}

# levels WAV NAME: one row per channel, the height of the row's curve its RMS level (linear, the
# loudest window of the render reaching the top of its row). Two channels or more: sox stats gives
# a mono file no per-channel columns.
levels() {
  local wav=$1 name=$2 channels seconds step=0.05
  channels=$(soxi -V1 -c "$wav")
  seconds=$(soxi -V1 -D "$wav")
  awk -v s="$seconds" -v d=$step 'BEGIN { for (t = 0; t + d <= s + 1e-9; t += d) printf "%.3f\n", t }' |
  while read -r t; do
    # The "RMS lev dB" row of sox stats: the whole window first, then each channel.
    printf '%s ' "$t"
    sox -V1 "$wav" -n trim "$t" "$step" stats 2>&1 | awk '/^RMS lev dB/ { for (i = 5; i <= NF; i++) printf "%s ", $i; print "" }'
  done | sed 's/-inf/-400/g' > "$work/$name.levels"
  local loudest
  loudest=$(awk 'BEGIN { m = -400 } { for (i = 2; i <= NF; i++) if ($i > m) m = $i } END { print (m > -400 ? m : 0) }' \
    "$work/$name.levels")
  gnuplot <<GNUPLOT
set terminal pngcairo size 600,$((120 + (channels < 4 ? 60 : 28) * channels)) font "DejaVu Sans,9"
set output "$pictures/$name-levels.png"
set title "$name: level of each output channel over time (RMS per 50 ms, linear)"
set xlabel "time (s)"
set ylabel "output channel"
set xrange [0:$seconds]
set yrange [0.5:$channels + 0.5]
set ytics 1
set grid xtics
unset key
h(db) = 0.9 * 10 ** ((db - $loudest) / 20.0)
plot for [c = 1:$channels] "$work/$name.levels" using 1:(c - 0.45):(c - 0.45 + h(column(c + 1))) \
  with filledcurves lc rgb "#3060a0" fs solid 0.7 noborder
GNUPLOT
}

# picture WAV NAME CAPTION
picture() {
  spectrogram "$1" "$2" "$3"
  if [ "$(soxi -V1 -c "$1")" -gt 2 ] || [[ "$level_plots" == *" $2 "* ]]; then levels "$1" "$2"; fi
  echo "pictures: $2"
}

"$grainhost" render -o "$work/demo.wav" -q
picture "$work/demo.wav" demo "grainhost render (the built-in demo)"
for patch in "$root"/examples/*.ghp "$root"/examples/sounds/*.ghp; do
  name=$(basename "$patch" .ghp)
  "$grainhost" render "$patch" -o "$work/$name.wav" -q
  picture "$work/$name.wav" "$name" "grainhost render ${patch#"$root/"}"
done
ls -l "$pictures"
