#!/usr/bin/env bash
# Builds one benchmark program and prints its path. Benchmarks have a build folder of their own
# (build-bench/: optimised with debug information, no sanitizers), so the client's
# build/ and CI's build-ci/ keep theirs.
# Usage: scripts/bench/build-target.sh TARGET
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${ORVIK_BUILD_DIR:-$root/build-bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORVIK_BUILD_BENCHMARKS=ON -DORVIK_SANITIZE=OFF >/dev/null
nice -n 10 ninja -C "$build" -j2 "$1" >&2
echo "$build/scripts/bench/$1"
