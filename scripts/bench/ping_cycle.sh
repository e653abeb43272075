#!/usr/bin/env bash
# Times one full latency-measurement cycle for a key with 1, 10 and 50 local locations against
# the bare engine start plus one delay request, and prints both with their ratio.
# Usage: scripts/bench/ping_cycle.sh [repeats]   (default 5; builds into ./build-bench)
set -euo pipefail
program=$("$(dirname "$0")/build-target.sh" bench_ping_cycle)
exec "$program" "${1:-5}"
