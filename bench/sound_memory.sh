#!/usr/bin/env bash
# Peak memory (maximum resident set size) of qx9pack, qx6pack and the qxm and qxm8 converters
# with one and with sixty minutes of sound (or the lengths given), measured with /usr/bin/time -v
# (the Debian package `time`, installed if missing). Flat memory means the same figure for both.
#   - the packers run by hand on a WAV of that length (15700 Hz, 8-bit mono) and a frames
#     folder of as many frames as the sound lasts (hard links to one quantised frame);
#   - the qxm and qxm8 converters run on a low-resolution lavfi clip of that length.
#     /usr/bin/time also counts the ffmpeg children, so the peak of the program's own process
#     (its ru_maxrss, written at its end by a small preloaded library) is shown beside it.
#   usage: bench/sound_memory.sh [QXMCONV] [MINUTES...]     (default: build/QXMCONV 1 60)
set -euo pipefail
cd "$(dirname "$0")/.."
exe=$(realpath "${1:-build/QXMCONV}")
shift || true
minutes=("$@")
[ ${#minutes[@]} -gt 0 ] || minutes=(1 60)

if [ ! -x /usr/bin/time ]; then
  if [ "$(id -u)" = 0 ]; then apt-get install -y -q time > /dev/null
  else sudo apt-get install -y -q time > /dev/null; fi
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The built-in layouts, as a short conversion writes them into its work folder.
ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=size=160x120:rate=12:duration=1 \
  -f lavfi -i sine=duration=1 -c:v ffv1 -c:a pcm_s16le -shortest "$tmp/clip.mkv"
for kind in qx9 qx6; do
  "$exe" "$kind" "$tmp/clip.mkv" -o "$tmp/clip_$kind" --keep > /dev/null
  cp "$tmp/clip_${kind}_work/layout.json" "$tmp/$kind.json"
  rm -rf "$tmp/clip_${kind}_work" "$tmp/clip_$kind".*
done

# The program's own peak, whatever its children take: a preloaded library writes the process's
# ru_maxrss to $MAXRSS_OUT when a QXMCONV process ends normally.
cat > "$tmp/maxrss.c" << 'EOF'
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
__attribute__((destructor)) static void report(void) {
  char comm[32] = "";
  FILE* f = fopen("/proc/self/comm", "r");
  if (f) {
    if (!fgets(comm, sizeof comm, f)) comm[0] = 0;
    fclose(f);
  }
  const char* out = getenv("MAXRSS_OUT");
  if (!out || strncmp(comm, "QXMCONV", 7) != 0) return;
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  FILE* o = fopen(out, "a");
  if (o) fprintf(o, "%ld\n", u.ru_maxrss), fclose(o);
}
EOF
cc -shared -fPIC -O2 -o "$tmp/maxrss.so" "$tmp/maxrss.c"

# Runs "$@" under /usr/bin/time -v; prints the maximum resident set size that time reports (the
# largest of the process and its children) and that of the program's own process, in KB.
peaks_kb() {
  rm -f "$tmp/own.txt"
  if ! MAXRSS_OUT=$tmp/own.txt LD_PRELOAD=$tmp/maxrss.so /usr/bin/time -v -o "$tmp/time.txt" "$@" \
      > /dev/null 2> "$tmp/err.txt"; then
    echo "failed: $*" >&2
    cat "$tmp/err.txt" >&2
    exit 1
  fi
  echo "$(awk -F': ' '/Maximum resident/ { print $2 }' "$tmp/time.txt") $(sort -n "$tmp/own.txt" | tail -1)"
}

declare -A peak own
for m in "${minutes[@]}"; do
  secs=$((m * 60))
  # As many frames as the sound lasts: 1310 samples a block at the player's 3579545 / 228 Hz.
  nf=$(awk -v s="$secs" 'BEGIN { printf "%d", s * 3579545 / 228 / 1310 }')
  ffmpeg -hide_banner -loglevel error -f lavfi -i "sine=frequency=440:sample_rate=15700:duration=$secs" \
    -ac 1 -c:a pcm_u8 "$tmp/s$m.wav"
  for kind in qx9 qx6; do
    q=$tmp/q_${kind}_$m
    mkdir -p "$q/frames"
    echo "124 108 $([ $kind = qx9 ] && echo 64 || echo 256)" > "$q/size.txt"
    head -c $((13392 + ($([ $kind = qx9 ] && echo 192 || echo 768)))) /dev/zero > "$q/one.bin"
    perl -e 'link $ARGV[0], sprintf("%s/%06d.bin", $ARGV[1], $_) or die "$!" for 0 .. $ARGV[2] - 1' \
      "$q/one.bin" "$q/frames" "$nf"
    read -r peak[${kind}pack,$m] own[${kind}pack,$m] < <(peaks_kb "$exe" --run ${kind}pack \
      --layout "$tmp/$kind.json" --frames "$q/frames" --wav "$tmp/s$m.wav" \
      -o "$tmp/m.$(echo $kind | tr a-z A-Z)")
    rm -rf "$q" "$tmp"/m.QX*
  done
  rm -f "$tmp/s$m.wav"
  ffmpeg -hide_banner -loglevel error -f lavfi -i "testsrc2=size=160x120:rate=12:duration=$secs" \
    -f lavfi -i "sine=frequency=440:sample_rate=15700:duration=$secs" -c:v mpeg4 -q:v 10 \
    -c:a pcm_u8 -shortest "$tmp/src$m.mkv"
  for cmd in qxm qxm8; do
    read -r peak[$cmd,$m] own[$cmd,$m] < <(peaks_kb "$exe" $cmd "$tmp/src$m.mkv" -o "$tmp/M$m")
    rm -rf "$tmp/M$m"*
  done
  rm -f "$tmp/src$m.mkv"
done

echo "== peak memory (maximum resident set size, KB) by length of sound"
printf '   %-24s' ""
for m in "${minutes[@]}"; do printf '%12s' "$m min"; done
echo "   ratio"
row() {  # label, array name, key
  local -n arr=$2
  printf '   %-24s' "$1"
  for m in "${minutes[@]}"; do printf '%12s' "${arr[$3,$m]}"; done
  awk -v a="${arr[$3,${minutes[0]}]}" -v b="${arr[$3,${minutes[-1]}]}" 'BEGIN { printf "%8.2f\n", b / a }'
}
row "qx9pack" peak qx9pack
row "qx6pack" peak qx6pack
for cmd in qxm qxm8; do
  row "$cmd (with ffmpeg)" peak $cmd
  row "$cmd (own process)" own $cmd
done
