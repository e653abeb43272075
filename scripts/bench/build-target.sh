#!/usr/bin/env bash
# Builds one benchmark program and prints its path. Benchmarks have a build folder of their own
# (build-bench/, optimised, tests on, no sanitizers), so the client's build/ and CI's build-ci/
# keep theirs.
# Usage: scripts/bench/build-target.sh TARGET
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${ORVIK_BUILD_DIR:-$root/build-bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVIK_BUILD_TESTS=ON \
  -DORVIK_SANITIZE=OFF >/dev/null
ninja -C "$build" -j2 "$1" >/dev/null
echo "$build/tests/$1"
