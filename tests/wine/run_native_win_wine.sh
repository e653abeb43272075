#!/usr/bin/env bash
# Runs the Windows library's test program under Wine in a private Wine prefix and working folder.
# Usage: run_native_win_wine.sh BUILD_DIR (holding orvikvpn.dll, native_win_wine.exe and the
# stand-ins built by tests/CMakeLists.txt). Exit code 77 (a CTest skip) when Wine is missing.
set -euo pipefail
built=$1
wine=$(command -v wine64 || command -v wine || true)
[ -n "$wine" ] || { [ -x /usr/lib/wine/wine64 ] && wine=/usr/lib/wine/wine64; } || true
if [ -z "$wine" ]; then
  echo "SKIP test_native_win_wine: Wine is not installed (scripts/setup-deps.sh installs wine64)"
  exit 77
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/orvik-wine.XXXXXX")
export WINEPREFIX="$scratch/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
finish() {
  WINEPREFIX="$scratch/prefix" "$(dirname "$wine")/wineserver" -k 2>/dev/null ||
    wineserver -k 2>/dev/null || true
  rm -rf "$scratch"
}
trap finish EXIT

started=$(date +%s%N)
"$wine" wineboot -i >"$scratch/wineboot.log" 2>&1 || { cat "$scratch/wineboot.log"; exit 1; }
booted=$(date +%s%N)

work="$scratch/work"
mkdir -p "$work/lib_win"
cp "$built/orvikvpn.dll" "$work/lib_win/"
cp "$built/sing-box-stand-in.exe" "$work/lib_win/sing-box.exe"
cp "$built/installer-original.exe" "$built/installer-replacement.exe" "$built/native_win_wine.exe" "$work/"
cd "$work"
status=0
timeout 300 "$wine" ./native_win_wine.exe || status=$?
ended=$(date +%s%N)
echo "Wine prefix set up in $(((booted - started) / 1000000)) ms, tests ran in $(((ended - booted) / 1000000)) ms"
exit "$status"
