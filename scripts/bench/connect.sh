#!/usr/bin/env bash
# Times a proxy-mode connect (connect() until the key is `connected`) against the bare engine
# start on the same document plus one IP-echo request through it, and prints both with their
# ratio. As root the benchmark runs in a network namespace of its own; otherwise port 12678
# must be free. Needs gsettings with GNOME's proxy schema and dbus-daemon.
# Usage: scripts/bench/connect.sh [runs]   (default 5; builds into ./build-bench)
set -euo pipefail
program=$("$(dirname "$0")/build-target.sh" bench_connect)
exec "$program" "${1:-5}"
