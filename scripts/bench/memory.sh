#!/usr/bin/env bash
# Idle memory of the window client after start (RSS and PSS, 5 s after its state has loaded)
# next to a minimal Qt Widgets window of the same size, with their ratio. Offscreen platform
# unless QT_QPA_PLATFORM is set (e.g. xcb on a desktop).
# Usage: scripts/bench/memory.sh [runs]   (default 3; builds into ./build-bench)
set -euo pipefail
program=$("$(dirname "$0")/build-target.sh" bench_memory)
exec "$program" "${1:-3}"
