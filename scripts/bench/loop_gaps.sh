#!/usr/bin/env bash
# The event loop's longest gap (1 ms timer) while a key card loads a subscription of 10,000
# locations and while an update download of 40 MB runs, with the steps of the load timed one
# by one. The connect's and the measurement cycle's gaps: connect.sh,
# vpn_connect.sh and ping_cycle.sh.
# Usage: scripts/bench/loop_gaps.sh [runs]   (default 3; builds into ./build-bench; needs python3)
set -euo pipefail
program=$("$(dirname "$0")/build-target.sh" bench_loop_gaps)
exec "$program" "${1:-3}"
