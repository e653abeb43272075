#!/usr/bin/env bash
# Times a proxy-mode connect (connect() until the key is `connected`) against the bare engine
# start on the same document plus one IP-echo request through it, and prints both with their
# ratio. As root the benchmark runs in a network namespace of its own; otherwise port 12678
# must be free. Needs gsettings with GNOME's proxy schema and dbus-daemon.
# Usage: scripts/bench/connect.sh [runs]   (default 5; builds into ./build if needed)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${ORVIK_BUILD_DIR:-$root/build}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
fi
ninja -C "$build" -j2 bench_connect >/dev/null
exec "$build/tests/bench_connect" "${1:-5}"
