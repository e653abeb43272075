#!/usr/bin/env bash
# Builds the parser fuzzers (clang, libFuzzer, AddressSanitizer, UBSan) into build-fuzz/ and runs
# each from the seeds in tests/fuzz/seeds for a bounded number of executions or time, then
# prints one line per fuzzer: executions, crashes, hangs. Crashing inputs are kept under
# build-fuzz/artifacts/<fuzzer>/ (turn each into a regular test case).
# Installs clang and libFuzzer through scripts/setup-deps.sh --fuzz.
# Usage: scripts/fuzz.sh [runs] [seconds]   (defaults 1000000 and 600 per fuzzer)
#        scripts/fuzz.sh smoke               (a few seconds each)
#        ORVIK_FUZZERS="vless settings" scripts/fuzz.sh   (only these)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ORVIK_FUZZ_DIR:-$root/build-fuzz}
runs=${1:-1000000}
seconds=${2:-600}
if [ "$runs" = smoke ]; then runs=20000; seconds=10; fi
read -r -a fuzzers <<<"${ORVIK_FUZZERS:-vless ss_link outline_answer backend_answer settings installer_tail}"

"$root/scripts/setup-deps.sh" --fuzz
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S "$root/tests/fuzz" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "${launcher[@]}" >/dev/null
ninja -C "$build" -j2 $(printf 'fuzz_%s ' "${fuzzers[@]}") >/dev/null

# The installer fuzzer's publisher and its seeds: one signed installer, one unsigned.
work="$build/work"
mkdir -p "$work/seeds/installer_tail"
if [ ! -f "$work/publisher.pem" ]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
    -subj "/CN=Fuzz Publisher" -keyout "$work/publisher.key" -out "$work/publisher.pem" 2>/dev/null
fi
printf '#!/bin/sh\necho installed\nexit 0\n' >"$work/installer"
"$root/scripts/sign-installer.sh" "$work/installer" "$work/publisher.pem" "$work/publisher.key" \
  "$work/seeds/installer_tail/signed"
cp "$work/installer" "$work/seeds/installer_tail/unsigned"
export ORVIK_FUZZ_PUBLISHER="$work/publisher.pem"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

printf '%-16s %12s %8s %8s %8s\n' fuzzer executions seconds crashes hangs
status=0
for name in "${fuzzers[@]}"; do
  seeds="$root/tests/fuzz/seeds/$name"
  [ "$name" = installer_tail ] && seeds="$work/seeds/installer_tail"
  corpus="$work/corpus/$name"
  artifacts="$build/artifacts/$name"
  mkdir -p "$corpus" "$artifacts"
  log="$work/$name.log"
  start=$(date +%s)
  set +e
  "$build/fuzz_$name" -runs="$runs" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=65536 -artifact_prefix="$artifacts/" -print_final_stats=1 "$corpus" "$seeds" >"$log" 2>&1
  set -e
  elapsed=$(($(date +%s) - start))
  executions=$(grep -oP '^stat::number_of_executed_units:\s*\K[0-9]+' "$log" | tail -1)
  crashes=$(find "$artifacts" -name 'crash-*' -o -name 'oom-*' -o -name 'leak-*' | wc -l)
  hangs=$(find "$artifacts" -name 'timeout-*' -o -name 'slow-unit-*' | wc -l)
  printf '%-16s %12s %8s %8s %8s\n' "$name" "${executions:-?}" "$elapsed" "$crashes" "$hangs"
  if [ "$crashes" != 0 ] || [ "$hangs" != 0 ] || [ -z "$executions" ]; then status=1; fi
done
exit $status
