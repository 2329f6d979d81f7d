#!/bin/sh
# Builds the fuzz targets with clang (libFuzzer + AddressSanitizer + UBSan) and runs each for
# a while. Not part of the test suite.   usage: fuzz/run.sh [SECONDS_PER_TARGET]
set -eu
cd "$(dirname "$0")/.."
secs=${1:-60}
out=build-fuzz
mkdir -p "$out"
CXX=${CXX:-clang++}
flags="-std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -Isrc $(pkg-config --cflags sndfile)"
libs="$(pkg-config --libs sndfile)"
common="src/common/paletted.cpp src/common/layout_embed.cpp src/common/packwav.cpp src/common/riffwav.cpp src/common/soundstream.cpp src/common/paths.cpp src/common/numtext.cpp src/common/textcase.cpp src/common/outfile.cpp src/common/runner.cpp src/common/stop.cpp src/common/shellword.cpp fuzz/fuzz_fatal.cpp"
$CXX $flags fuzz/fuzz_layout.cpp $common $libs -o "$out/fuzz_layout"
$CXX $flags fuzz/fuzz_wav.cpp $common $libs -o "$out/fuzz_wav"
$CXX $flags fuzz/fuzz_size.cpp $common $libs -o "$out/fuzz_size"
$CXX $flags fuzz/fuzz_frame.cpp src/common/bmpframe.cpp src/common/paths.cpp fuzz/fuzz_fatal.cpp -o "$out/fuzz_frame"
$CXX $flags fuzz/fuzz_text.cpp src/common/probe.cpp src/common/filterlog.cpp $common $libs -lgmpxx -lgmp -o "$out/fuzz_text"
$CXX -std=c++17 -O1 -Isrc $(pkg-config --cflags sndfile) fuzz/make_seeds.cpp src/common/layout_embed.cpp \
  src/common/paths.cpp fuzz/fuzz_fatal.cpp $libs -o "$out/make_seeds"
"$out/make_seeds" "$out/corpus_layout" "$out/corpus_wav" "$out/corpus_size"
# Long enough for a layout nested far deeper than the parser may go (a seed starts there).
{ printf '{"roles": '; printf '%150000s' '' | tr ' ' '['; printf '%150000s' '' | tr ' ' ']'; printf '}'; } \
  > "$out/corpus_layout/deep.json"
{ printf '{"roles": "WXXXXXXXXFNN", "frame_bytes": 12, "fmt_ofs": 9, "pixels": '; printf '%999s' '' | tr ' ' '['
  printf '%999s' '' | tr ' ' ']'; printf ', "geom": {"A": [1, 1]}}'; } > "$out/corpus_layout/deepest.json"
# Objects of many keys: loading them must take time that grows with their size, not its square.
awk 'BEGIN { printf "{\"roles\": \"W\", \"frame_bytes\": 1"
  for (i = 0; i < 15000; i++) printf ", \"k%d\": %d", i, i; printf "}" }' > "$out/corpus_layout/many_keys.json"
awk 'BEGIN { printf "{\"roles\": \"WXXXXXXXXFNN\", \"frame_bytes\": 12, \"fmt_ofs\": 9, \"pixels\": 1, \"geom\": {"
  for (i = 0; i < 15000; i++) printf "\"k%d\": [%d, 1], ", i, i + 2; printf "\"A\": [1, 1]}}" }' \
  > "$out/corpus_layout/many_shapes.json"
"$out/fuzz_layout" -max_total_time="$secs" -max_len=300000 -timeout=10 -malloc_limit_mb=1024 "$out/corpus_layout"
"$out/fuzz_wav" -max_total_time="$secs" -max_len=4096 "$out/corpus_wav"
"$out/fuzz_size" -max_total_time="$secs" -max_len=256 "$out/corpus_size"
# Frame files: what ffmpeg writes (bgr24, rows padded or not), then whatever the fuzzer makes.
mkdir -p "$out/corpus_frame"
for size in 124x108 145x93 3x2; do
  ffmpeg -v error -y -f lavfi -i "testsrc2=size=$size" -frames:v 1 -pix_fmt bgr24 "$out/corpus_frame/$size.bmp"
done
"$out/fuzz_frame" -max_total_time="$secs" -max_len=65536 -timeout=10 -malloc_limit_mb=1024 "$out/corpus_frame"
mkdir -p "$out/corpus_text" && cp fuzz/seeds_text/* "$out/corpus_text/"
"$out/fuzz_text" -max_total_time="$secs" -max_len=300000 -len_control=0 -timeout=10 -rss_limit_mb=1024 "$out/corpus_text"
