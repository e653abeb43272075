#!/usr/bin/env bash
# Times a vpn-mode connect (connect() until the key is `connected`) against the same work done
# bare (engine start on the same document, TUN interface up, routes set, one echo through the
# tunnel), with their ratio and the share of each step. Runs on a network-namespace test bed;
# needs root.
# Usage: scripts/bench/vpn_connect.sh [runs]   (default 5; builds into ./build-bench)
# BENCH_DNS_HIDDEN=1 connects in the hidden-DNS form (the engine routes by itself).
set -euo pipefail
program=$("$(dirname "$0")/build-target.sh" bench_vpn_connect)
exec "$program" "${1:-5}"
