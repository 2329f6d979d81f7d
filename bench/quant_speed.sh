#!/bin/bash
# Times the quantiser with the QX9 and QX6 converters' settings on the frames of a video, and
# pngquant at 256 colours on the same frames, single-threaded, for comparison.
#   bench/quant_speed.sh [VIDEO] [BUILD_DIR]
# The frames (144 x 93 BMP, as the converters extract them) and their PNG copies are made once
# in /tmp/qxm_bench_frames; delete that folder to make them again.
set -euo pipefail
video=${1:-$(dirname "$0")/../../shared/media/bbb.mp4}
build=${2:-$(dirname "$0")/../build}
exe="$build/QXMCONV"
frames=/tmp/qxm_bench_frames
out=/tmp/qxm_bench_out

if [ ! -f "$frames/done" ]; then
  rm -rf "$frames"
  mkdir -p "$frames/bmp" "$frames/png"
  start=$(date +%s.%N)
  ffmpeg -hide_banner -loglevel error -i "$video" \
    -vf fps=11.984549,crop=640:350,scale=144:93:flags=lanczos,setsar=1 -pix_fmt bgr24 \
    "$frames/bmp/img_%05d.bmp"
  echo "ffmpeg extraction: $(echo "$(date +%s.%N) - $start" | bc) s"
  for f in "$frames"/bmp/*.bmp; do
    ffmpeg -hide_banner -loglevel error -i "$f" "$frames/png/$(basename "$f" .bmp).png"
  done
  touch "$frames/done"
fi
n=$(ls "$frames"/bmp | wc -l)
echo "$n frames of 144 x 93"

# Best of three wall-clock times of a command, in seconds.
best() {
  local b=""
  for _ in 1 2 3; do
    local s e t
    s=$(date +%s.%N)
    "$@" >/dev/null
    e=$(date +%s.%N)
    t=$(echo "$e - $s" | bc)
    if [ -z "$b" ] || [ "$(echo "$t < $b" | bc)" = 1 ]; then b=$t; fi
  done
  echo "$b"
}
report() {  # name seconds
  printf '%-34s %7.2f s  %7.1f frames/s  %6.2f ms/frame\n' "$1" "$2" \
    "$(echo "$n / $2" | bc -l)" "$(echo "$2 * 1000 / $n" | bc -l)"
}

qx9=(--width 144 --height 93 --v9990-free)
qx6=(--width 144 --height 93 --colors 256 --v9990-free --min-free 16 --max-change 80
     --dither bayer2 --dither-strength 0.2)
run() { rm -rf "$out"; "$@"; }

report "quant64, QX9 settings" "$(best run "$exe" --run quant64 "$frames/bmp" "$out" "${qx9[@]}")"
report "quant64, QX6 settings" "$(best run "$exe" --run quant64 "$frames/bmp" "$out" "${qx6[@]}")"
report "quant64, QX9 settings, 1 thread" \
  "$(best run taskset -c 0 "$exe" --run quant64 "$frames/bmp" "$out" "${qx9[@]}")"
report "quant64, QX6 settings, 1 thread" \
  "$(best run taskset -c 0 "$exe" --run quant64 "$frames/bmp" "$out" "${qx6[@]}")"
pq() { rm -f "$frames"/png/*.q.png; OMP_NUM_THREADS=1 taskset -c 0 pngquant 256 --force --ext .q.png "$frames"/png/img_*[0-9].png; }
if command -v pngquant >/dev/null; then
  report "pngquant 256, 1 thread" "$(best pq)"
else
  echo "pngquant is not installed (Debian package pngquant): no comparison"
fi
rm -f "$frames"/png/*.q.png
