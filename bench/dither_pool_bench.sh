#!/bin/sh
# Times the dither pass of the quantiser's free-palette mode with one worker and with several.
#
#   bench/dither_pool_bench.sh [FRAMES_DIR] [WORKERS]
#
# FRAMES_DIR holds img_*.bmp frames of 144 × 93 pixels (default /tmp/bbbframes; make them with
#   ffmpeg -i bbb.mp4 -vf fps=11.984549,crop=640:350,scale=144:93:flags=lanczos,setsar=1 \
#          -pix_fmt bgr24 /tmp/bbbframes/img_%05d.bmp
# WORKERS is the worker count compared with one worker (default 8). The program is taken from
# $QXMCONV, else build/QXMCONV. The dither pass runs from the "[dither] N frames" header line to
# the last "[dither]" progress line; every line is stamped as it arrives (the quantiser flushes
# each one), so the figures exclude the palette pass. Both outputs must be byte-identical.
set -eu
frames=${1:-/tmp/bbbframes}
workers=${2:-8}
exe=${QXMCONV:-build/QXMCONV}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Runs the quantiser with --jobs $1 into $tmp/out$1; prints the seconds of its whole run and of
# its dither pass.
run() {
  start=$(date +%s.%N)
  "$exe" --run quant64 "$frames" "$tmp/out$1" --width 144 --height 93 --dither bayer4 --jobs "$1" |
    while IFS= read -r line; do printf '%s %s\n' "$(date +%s.%N)" "$line"; done >"$tmp/log$1"
  end=$(date +%s.%N)
  awk -v start="$start" -v end="$end" '
    / \[dither\] [0-9]+ frames, / { t0 = $1 }
    / \[dither\] [0-9]+\/[0-9]+ / { t1 = $1 }
    END { printf "%.3f %.3f\n", end - start, t1 - t0 }' "$tmp/log$1"
}

# The machine's own scaling, for reading the figures on a shared or virtual machine: $workers
# CPU-bound processes at once against the same work one after the other.
calibrate() {
  burn() { awk 'BEGIN { for (i = 0; i < 2e7; i++) s += sqrt(i); print s > "/dev/null" }'; }
  t0=$(date +%s.%N)
  i=0; while [ $i -lt "$workers" ]; do burn; i=$((i + 1)); done
  t1=$(date +%s.%N)
  i=0; while [ $i -lt "$workers" ]; do burn & i=$((i + 1)); done; wait
  t2=$(date +%s.%N)
  echo "($t1 - $t0) / ($t2 - $t1)" | bc -l
}

set -- $(run 1) $(run "$workers")
total1=$1 dither1=$2 totaln=$3 dithern=$4
nframes=$(ls "$frames" | grep -c '^img_.*\.bmp$')
if diff -r "$tmp/out1" "$tmp/out$workers" >/dev/null; then same=yes; else same=NO; fi
echo "frames: $nframes ($frames), --dither bayer4"
printf '1 worker:   whole run %6.2f s, dither pass %6.2f s (%.1f frames/s)\n' \
  "$total1" "$dither1" "$(echo "$nframes / $dither1" | bc -l)"
printf '%d workers:  whole run %6.2f s, dither pass %6.2f s (%.1f frames/s)\n' \
  "$workers" "$totaln" "$dithern" "$(echo "$nframes / $dithern" | bc -l)"
printf 'dither pass speed-up: %.2f x; outputs byte-identical: %s\n' \
  "$(echo "$dither1 / $dithern" | bc -l)" "$same"
printf 'machine: %d CPU-bound processes at once run %.2f x faster than one after another\n' \
  "$workers" "$(calibrate)"
[ "$same" = yes ]
