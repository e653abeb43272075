#!/usr/bin/env bash
# Configures and builds the client. Usage: scripts/build.sh [--ci]
#   --ci   warnings are errors and the build carries AddressSanitizer and UBSan (build-ci/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/build"
options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVIK_WERROR=OFF -DORVIK_SANITIZE=OFF -DORVIK_BUILD_TESTS=OFF)
if [ "${1:-}" = "--ci" ]; then
  dir="$root/build-ci"
  options=(-DCMAKE_BUILD_TYPE=Debug -DORVIK_WERROR=ON -DORVIK_SANITIZE=ON -DORVIK_BUILD_TESTS=ON)
fi
cmake -S "$root" -B "$dir" -G Ninja "${options[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)"
