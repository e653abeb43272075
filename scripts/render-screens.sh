#!/usr/bin/env bash
# Renders every screen and dialog from the real widgets (offscreen), in English and Russian, at
# 393 x 752 and 752 x 393, into OUTDIR/<screen>-<en|ru>-<portrait|landscape>.png.
# Usage: scripts/render-screens.sh OUTDIR [SCREEN...]
# Builds in build-ci/ (as scripts/build.sh --ci does) unless ORVIK_BUILD_DIR names another
# configured build folder.
set -euo pipefail
if [ $# -lt 1 ]; then
  echo "usage: $0 OUTDIR [SCREEN...]" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ORVIK_BUILD_DIR:-$root/build-ci}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVIK_WERROR=ON \
    -DORVIK_SANITIZE=ON -DORVIK_BUILD_TESTS=ON >/dev/null
fi
cmake --build "$build" -j2 --target render_screens >/dev/null
mkdir -p "$1"
out=$(cd "$1" && pwd)
shift
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
QT_QPA_PLATFORM=offscreen "$build/tests/render_screens" "$out" "$@"
