#!/usr/bin/env bash
# The window client's start and weight next to a minimal Qt Widgets window of the same size with
# a tray icon, on a virtual X server (Xvfb): time to the first frame, memory (RSS and PSS) 5 s
# after it without keys, and 60 s after it with one demo-service key measured every 30 s; with
# their ratios. Takes about 2.5 minutes a run.
# Usage: scripts/bench/memory.sh [runs]   (default 3; builds into ./build-bench; needs Xvfb)
set -euo pipefail
program=$("$(dirname "$0")/build-target.sh" bench_memory)
exec "$program" "${1:-3}"
