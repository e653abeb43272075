#!/usr/bin/env bash
# Times one full latency-measurement cycle for a key with 1, 10, 50 and 200 local locations
# against a baseline doing the same work without the client (same engine and document, same
# requests in flight, same attempts), and prints both with their ratio and RESULT lines.
# Usage: scripts/bench/ping_cycle.sh [repeats]   (default 5; builds into ./build-bench)
set -euo pipefail
program=$("$(dirname "$0")/build-target.sh" bench_ping_cycle)
exec "$program" "${1:-5}"
