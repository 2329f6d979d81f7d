#!/usr/bin/env bash
# Times whole conversions and each of their passes, on 8 cores (taskset -c 0-7):
#   - the wall time of the conversion;
#   - for every pass (probe, border detection, frame pass, mix pass, loudness measurement, sound
#     pass, quantiser or encoder, packer) the time it took inside the run and the time it takes when
#     it is run again by itself, with the same arguments, right after the conversion;
#   - the peak memory of qx6pack on the conversion's frames and on six times as many (symlinks
#     to the same files), with /usr/bin/time -v (the Debian package `time`, installed if missing).
# Each ffmpeg and ffprobe that the program starts goes through a small wrapper on the search path
# that notes its arguments and its start and end; the program's own sub-tools (quant64, the
# packers) are timed from their step lines and run again from their echoed command lines. The
# encoder of qxm and qxm8 runs inside the program: its time is that of step 3.
#   bench/conv_passes.sh [QXMCONV] [video] [format keys...]
# Defaults: build/QXMCONV, ../shared/media/bbb.mp4 beside the repository, qxm qxm8 qx9 qx6.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
exe=$(realpath "${1:-$root/build/QXMCONV}")
src=$(realpath "${2:-$root/../shared/media/bbb.mp4}")
shift $(( $# < 2 ? $# : 2 ))
keys=("$@")
[ ${#keys[@]} -gt 0 ] || keys=(qxm qxm8 qx9 qx6)
cores=(taskset -c 0-7)

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The wrappers: one file of times and one of NUL-separated arguments per call.
mkdir -p "$tmp/bin"
for prog in ffmpeg ffprobe; do
  real=$(command -v "$prog")
  cat > "$tmp/bin/$prog" <<EOF
#!/usr/bin/env bash
call=\$(mktemp "\$BENCH_CALLS/call.XXXXXX")
printf '%s\0' "$real" "\$@" > "\$call.args"
t0=\$EPOCHREALTIME
"$real" "\$@" <&0 & pid=\$!
trap 'kill -TERM "\$pid" 2>/dev/null' TERM INT HUP
while wait "\$pid"; rc=\$?; kill -0 "\$pid" 2>/dev/null; do :; done
echo "\$t0 \$EPOCHREALTIME" > "\$call.times"
rm -f "\$call"
exit \$rc
EOF
  chmod +x "$tmp/bin/$prog"
done

now() { echo "$EPOCHREALTIME"; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }
# Runs a command on the 8 cores, output thrown away; prints its wall time.
alone() {
  local t0=$EPOCHREALTIME
  "${cores[@]}" "$@" > /dev/null 2>&1 || echo "  (failed: $*)" >&2
  secs "$t0" "$EPOCHREALTIME"
}
# Which pass an ffmpeg/ffprobe call is, by its arguments.
pass_of() {
  local args=$1
  case "$(basename "$(head -c 200 "$args" | tr '\0' '\n' | head -n 1)")" in
    ffprobe) echo "probe"; return ;;
  esac
  local text
  text=$(tr '\0' ' ' < "$args")
  case "$text" in
    *pcm_u8*) echo "sound pass" ;;
    *pcm_f32le*) echo "mix pass" ;;
    *print_format=json*) echo "loudness measurement" ;;
    *cropdetect*) echo "border detection" ;;
    *bgr24*) echo "frame pass" ;;
    *) echo "other ffmpeg" ;;
  esac
}

load() { cut -d' ' -f1-3 /proc/loadavg; }

convert() {  # key: runs one conversion with --keep, then each pass alone; prints the table
  local key=$1 out=$tmp/$1/BENCH
  mkdir -p "$tmp/$key/calls"
  local load0 t0 t_end line
  load0=$(load)
  local -a step_names=() step_times=() echoes=()
  t0=$EPOCHREALTIME
  while IFS= read -r line; do
    case "$line" in
      \[[0-9]/[0-9]\]*) step_names+=("$line"); step_times+=("$EPOCHREALTIME") ;;
      "  \$ "*" --run "*) echoes+=("${line#  \$ }") ;;
      *frames\ +\ 1,*) summary=${line##*: } ;;
    esac
  done < <(BENCH_CALLS=$tmp/$key/calls PATH="$tmp/bin:$PATH" \
             "${cores[@]}" stdbuf -oL "$exe" "$key" "$src" -o "$out" --keep 2>&1)
  t_end=$EPOCHREALTIME
  step_times+=("$t_end")
  local wall
  wall=$(secs "$t0" "$t_end")

  # name|in the run|alone, one line per pass
  local rows=()
  local c
  for c in $(ls -tr "$tmp/$key/calls"/*.times 2>/dev/null); do
    local args=${c%.times}.args name t_a t_b
    name=$(pass_of "$args")
    read -r t_a t_b < "$c"
    local -a argv=()
    mapfile -d '' argv < "$args"
    rows+=("$name|$(secs "$t_a" "$t_b")|$(alone "${argv[@]}")")
  done
  # The program's own steps after the extraction: 3 and (paletted formats) 4.
  local i n=${#step_names[@]}
  for ((i = 2; i < n; ++i)); do
    local name=${step_names[i]} in_run
    in_run=$(secs "${step_times[i]}" "${step_times[i+1]}")
    local sub=${echoes[i-2]:-}
    if [ -n "$sub" ]; then
      case "$sub" in
        *"--run quant64 "*) name="quantiser (quant64)"; rm -rf "$tmp/$key/BENCH_work/q" ;;
        *"--run qx9pack "*) name="packer (qx9pack)" ;;
        *"--run qx6pack "*) name="packer (qx6pack)" ;;
      esac
      rows+=("$name|$in_run|$(eval "alone $sub")")
    else
      rows+=("encoder + writer (step 3)|$in_run|$in_run")
    fi
  done

  echo "== $key: $(basename "$src"), ${summary:-?}"
  echo "   load before $load0, after $(load)"
  printf '   %-28s %10s %10s\n' pass "in the run" alone
  local sum_alone=0 r
  declare -A alone_of=()
  for r in "${rows[@]}"; do
    IFS='|' read -r name a b <<< "$r"
    printf '   %-28s %9ss %9ss\n' "$name" "$a" "$b"
    sum_alone=$(awk -v s="$sum_alone" -v b="$b" 'BEGIN { print s + b }')
    alone_of[$name]=$b
  done
  printf '   %-28s %10s %9ss\n' "sum of the passes alone" "" "$(printf '%.2f' "$sum_alone")"
  printf '   %-28s %9ss\n' "wall time" "$wall"
  local meas=${alone_of[loudness measurement]:-0}
  local snd=$(awk -v a="${alone_of[mix pass]:-0}" -v b="${alone_of[sound pass]:-0}" 'BEGIN { print a + b }')
  local frames=${alone_of[frame pass]:-0}
  local pack=0 step3=${alone_of[encoder + writer (step 3)]:-}
  for name in "packer (qx9pack)" "packer (qx6pack)"; do pack=${alone_of[$name]:-$pack}; done
  if [ -n "$step3" ]; then
    awk -v w="$wall" -v s="$sum_alone" -v f="$frames" -v m="$meas" -v a="$snd" -v e="$step3" 'BEGIN {
      printf "   wall / sum alone %.2f; wall / (frames + measurement + mix and sound + step 3) %.2f; step 3 / frames %.2f\n",
             w / s, w / (f + m + a + e), e / f }'
  else
    awk -v w="$wall" -v s="$sum_alone" -v m="$meas" -v a="$snd" -v p="$pack" 'BEGIN {
      printf "   wall / sum alone %.2f; wall / (measurement + mix and sound + packer) %.2f\n", w / s, w / (m + a + p) }'
  fi
}

peak_kb() { /usr/bin/time -v "${cores[@]}" "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident/ { print $2 }'; }

packer_memory() {  # work folder of a qx6 conversion
  local work=$1 six=$tmp/six
  if [ ! -x /usr/bin/time ]; then
    if [ "$(id -u)" = 0 ]; then apt-get install -y -q time > /dev/null
    else sudo apt-get install -y -q time > /dev/null; fi
  fi
  local frames=("$work"/q/frames/*.bin) nf i k
  nf=${#frames[@]}
  mkdir -p "$six/q/frames"
  cp "$work/q/size.txt" "$six/q/"
  for ((i = 0; i < 6 * nf; ++i)); do
    k=$((i % nf))
    ln -s "${frames[k]}" "$(printf '%s/q/frames/%06d.bin' "$six" "$i")"
  done
  local a b
  a=$(peak_kb "$exe" --run qx6pack --layout "$work/layout.json" --frames "$work/q/frames" \
        -o "$tmp/mem1.QX6" --wav "$work/img/img.wav")
  b=$(peak_kb "$exe" --run qx6pack --layout "$work/layout.json" --frames "$six/q/frames" \
        -o "$tmp/mem6.QX6" --wav "$work/img/img.wav")
  echo "== qx6pack peak memory (maximum resident set size)"
  echo "   $nf frames: $a KB; $((6 * nf)) frames: $b KB; ratio $(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", b / a }')"
}

for key in "${keys[@]}"; do convert "$key"; done
if [ ! -d "$tmp/qx6/BENCH_work" ]; then
  mkdir -p "$tmp/qx6"
  "${cores[@]}" "$exe" qx6 "$src" -o "$tmp/qx6/BENCH" --keep > /dev/null
fi
packer_memory "$tmp/qx6/BENCH_work"
