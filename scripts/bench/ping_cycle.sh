#!/usr/bin/env bash
# Times one full latency-measurement cycle for a key with 1, 10 and 50 local locations against
# the bare engine start plus one delay request, and prints both with their ratio.
# Usage: scripts/bench/ping_cycle.sh [repeats]   (default 5; builds into ./build if needed)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${ORVIK_BUILD_DIR:-$root/build}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
fi
ninja -C "$build" -j2 bench_ping_cycle >/dev/null
exec "$build/tests/bench_ping_cycle" "${1:-5}"
