#!/usr/bin/env bash
# How much of the quantiser a qx6 conversion hides behind its frame pass, and what the
# quantiser's threads cost, on 8 cores (taskset -c 0-7):
#   - the wall time of a whole qx6 conversion;
#   - the frame pass alone and the quantiser alone (their echoed command lines run again), and
#     the wall time against their sum;
#   - the quantiser's processor time (user + system) and wall time on 1 thread (taskset -c 0)
#     and on 8 threads.
# Each figure is measured `rounds` times (default 3): the report gives the median and the
# spread (lowest..highest), since other work on the machine makes single runs noisy.
#   bench/quant_beside_frames.sh [QXMCONV] [video] [rounds]
# Defaults: build/QXMCONV, and a 4-minute 1280x720 source made once from ../shared/media/bbb.mp4
# beside the repository into /tmp/qxm_bench_hd4.mp4 (delete it to make it again).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
exe=$(realpath "${1:-$root/build/QXMCONV}")
src=${2:-}
rounds=${3:-3}
cores=(taskset -c 0-7)

if [ -z "$src" ]; then
  src=/tmp/qxm_bench_hd4.mp4
  if [ ! -f "$src" ]; then
    ffmpeg -hide_banner -loglevel error -y -stream_loop 3 -i "$root/../shared/media/bbb.mp4" \
      -t 240 -vf scale=1280:720 -c:v libx264 -preset ultrafast -crf 23 -c:a copy "$src.part.mp4"
    mv "$src.part.mp4" "$src"
  fi
fi
src=$(realpath "$src")

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Runs a command; prints "wall user+system" in seconds.
timed() {
  /usr/bin/time -f '%e %U %S' -o "$tmp/time" "$@" > /dev/null 2>&1 || echo "  (failed: $*)" >&2
  awk '{ printf "%.2f %.2f\n", $1, $2 + $3 }' "$tmp/time"
}
# median and spread of the numbers on standard input
stat_of() {
  sort -g | awk '{ v[NR] = $1 } END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.2f (%.2f..%.2f)", m, v[1], v[NR] }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# One conversion with --keep gives the two command lines to run again.
"${cores[@]}" "$exe" qx6 "$src" -o "$tmp/K" --keep > "$tmp/lines" 2>&1
frames_cmd=$(grep -m1 '^  \$ ffmpeg .*img_%05d\.bmp' "$tmp/lines" | sed 's/^  \$ //')
quant_cmd=$(grep -m1 '^  \$ .* --run quant64 ' "$tmp/lines" | sed 's/^  \$ //')
nframes=$(ls "$tmp/K_work/img" | grep -c '^img_.*\.bmp$')
# The frame pass alone writes into a folder of its own.
mkdir -p "$tmp/F/img"
frames_alone=${frames_cmd//"$tmp/K_work/img"/"$tmp/F/img"}
quant_alone=${quant_cmd//"$tmp/K_work/q"/"$tmp/Q"}

: > "$tmp/conv"; : > "$tmp/frames"; : > "$tmp/q8"; : > "$tmp/q1"
for ((r = 0; r < rounds; ++r)); do
  rm -rf "$tmp/C" "$tmp/C_work" "$tmp/C.QX6"
  timed "${cores[@]}" "$exe" qx6 "$src" -o "$tmp/C" >> "$tmp/conv"
  rm -rf "$tmp/F/img"/*
  eval "timed ${cores[*]} $frames_alone" >> "$tmp/frames"
  rm -rf "$tmp/Q"
  eval "timed ${cores[*]} $quant_alone" >> "$tmp/q8"
  rm -rf "$tmp/Q"
  eval "timed taskset -c 0 $quant_alone" >> "$tmp/q1"
done

wall() { cut -d' ' -f1 "$1"; }
cpu() { cut -d' ' -f2 "$1"; }
echo "== qx6 on $(basename "$src"): $nframes frames; $rounds rounds, median (lowest..highest)"
echo "   load before the report: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '   %-34s %s s\n' "qx6 conversion, wall" "$(wall "$tmp/conv" | stat_of)"
printf '   %-34s %s s\n' "frame pass alone, wall" "$(wall "$tmp/frames" | stat_of)"
printf '   %-34s %s s\n' "quant64 alone (8 threads), wall" "$(wall "$tmp/q8" | stat_of)"
printf '   %-34s %s s\n' "quant64 alone (8 threads), CPU" "$(cpu "$tmp/q8" | stat_of)"
printf '   %-34s %s s\n' "quant64 alone (1 thread), wall" "$(wall "$tmp/q1" | stat_of)"
printf '   %-34s %s s\n' "quant64 alone (1 thread), CPU" "$(cpu "$tmp/q1" | stat_of)"
awk -v c="$(wall "$tmp/conv" | median)" -v f="$(wall "$tmp/frames" | median)" \
    -v q="$(wall "$tmp/q8" | median)" -v q1="$(wall "$tmp/q1" | median)" \
    -v c8="$(cpu "$tmp/q8" | median)" -v c1="$(cpu "$tmp/q1" | median)" 'BEGIN {
  printf "   qx6 wall / (frame pass + quant64, alone) = %.2f / %.2f = %.2f\n", c, f + q, c / (f + q)
  printf "   quant64 CPU 8 threads / 1 thread = %.2f; wall 1 thread / 8 threads = %.2f\n", c8 / c1, q1 / q
}'
