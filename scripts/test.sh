#!/usr/bin/env bash
# Sets up what is missing, checks formatting, builds with warnings as errors and sanitizers (the
# build also compiles the Windows pieces with mingw-w64), checks that the folders include one way
# along their graph (scripts/check-includes.py, also a test), and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup-deps.sh"
# The pinned engine, and the oldest line the documents must still run on unchanged (its check).
"$root/scripts/build-engine.sh" --compat
"$root/scripts/check-format.sh"
"$root/scripts/build.sh" --ci
"$root/scripts/check-includes.py" --build "$root/build-ci"
cd "$root/build-ci"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/tests/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --output-on-failure --timeout 600 -j 2 "$@"
