#!/usr/bin/env bash
# Times a QXM conversion step by step: the wall time from each step line to the next, and from
# the last step line to the end (step 3 is the encoding and packing of all frames).
#   bench/qxm_steps.sh [QXMCONV] [video] [format key] [options...]
# Defaults: build/QXMCONV, ../shared/media/bbb.mp4 beside the repository, qxm.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
exe=${1:-$root/build/QXMCONV}
src=${2:-$root/../shared/media/bbb.mp4}
key=${3:-qxm}
shift $(( $# < 3 ? $# : 3 ))
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Line-buffered output, so that every step line arrives when it is printed.
names=() times=()
t0=$EPOCHREALTIME
while IFS= read -r line; do
  now=$EPOCHREALTIME
  case "$line" in
    \[[0-9]/[0-9]\]*) names+=("$line"); times+=("$now") ;;
    *frames\ +\ 1,*) summary=${line##*: } ;;
  esac
done < <(stdbuf -oL "$exe" "$key" "$src" -o "$tmp/BENCH" "$@")
t_end=$EPOCHREALTIME

echo "source: $src ($key)"
echo "frames: ${summary:-?}"
times+=("$t_end")
span() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%8.2f s", b - a }'; }
for i in "${!names[@]}"; do
  echo "$(span "${times[i]}" "${times[i+1]}")  ${names[i]}"
done
echo "$(span "$t0" "$t_end")  total"
