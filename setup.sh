#!/usr/bin/env bash
# Set-up of QXMCONV on a Debian machine: installs what is missing, builds, then either
# converts a clip (default) or runs the test suite (--test).
#   ./setup.sh [VIDEO]   convert VIDEO (or a short sample clip made with ffmpeg) to QXM
#   ./setup.sh --test    run the whole test suite
set -euo pipefail
cd "$(dirname "$0")"

PKGS="cmake ninja-build g++ pkg-config libgtest-dev libbenchmark-dev ffmpeg nlohmann-json3-dev libstb-dev libsndfile1-dev libgmp-dev"
missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  echo "installing:$missing"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -q
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q $missing
fi

BUILD=${BUILD_DIR:-build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD"

if [ "${1:-}" = "--test" ]; then
  ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc)"
  exit $?
fi

video="${1:-}"
mkdir -p demo
if [ -z "$video" ]; then
  video=demo/sample.mkv
  ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=640x360:rate=24:duration=5 \
    -f lavfi -i sine=frequency=440:duration=5 -c:v ffv1 -c:a pcm_s16le -shortest "$video"
fi
"$BUILD/QXMCONV" qxm "$video" -o demo/SAMPLE
"$BUILD/QXMCONV" qxm8 "$video" -o demo/SAMPLE8 --dither bayer8
