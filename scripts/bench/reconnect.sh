#!/usr/bin/env bash
# Times how long a proxy-mode connection is away when its engine is killed (the death until
# the key is `connected` again), against the bare engine start on the same document plus one
# IP-echo request through it, and prints both with their ratio. As root the benchmark runs in
# a network namespace of its own; otherwise port 12678 must be free. Needs gsettings with
# GNOME's proxy schema and dbus-daemon.
# Usage: scripts/bench/reconnect.sh [runs]   (default 5; builds into ./build-bench)
set -euo pipefail
program=$("$(dirname "$0")/build-target.sh" bench_reconnect)
exec "$program" "${1:-5}"
