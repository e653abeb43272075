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
server=
finish() {
  [ -z "$server" ] || kill "$server" 2>/dev/null || true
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
# The test program again, beside a stand-in WinINet for the long proxy values Wine cannot keep.
mkdir -p "$work/wininet-fake"
cp "$built/native_win_wine.exe" "$work/wininet-fake/long_proxy.exe"
cp "$built/wininet-fake.dll" "$work/wininet-fake/wininet.dll"
# Signed installers, their authority's revocation list served on loopback.
if command -v osslsigncode >/dev/null && command -v openssl >/dev/null; then
  mkdir -p "$work/signed/crl"
  python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$work/signed/crl" \
    >"$scratch/http.log" 2>&1 &
  server=$!
  port=
  for _ in $(seq 100); do
    port=$(sed -nE 's/.* port ([0-9]+) .*/\1/p' "$scratch/http.log" | head -1)
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || { echo "the revocation list server did not start"; cat "$scratch/http.log"; exit 1; }
  "$(dirname "$0")/make_signed_installers.sh" "$work/signed" "$port" "$built/installer-original.exe"
fi
cd "$work"
status=0
timeout 300 "$wine" ./native_win_wine.exe || status=$?

# GetSingInterface while the tunnel interface is made step by step, as the engine makes it: in a
# network namespace of its own (root only), with Wine's services restarted inside it.
if [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null; then
  "$(dirname "$wine")/wineserver" -k 2>/dev/null || wineserver -k 2>/dev/null || true
  export wine
  unshare -n bash -euc '
    ip link set lo up
    step() { timeout 120 "$wine" ./native_win_wine.exe interface "$1"; }
    step absent
    ip tuntap add dev OrvikVPN mode tun
    step down
    ip link set OrvikVPN up
    step no-address
    ip addr add 172.19.0.1/30 dev OrvikVPN
    step ready
    "$(dirname "$wine")/wineserver" -k 2>/dev/null || wineserver -k 2>/dev/null || true
  ' || status=1
else
  echo "SKIP GetSingInterface (interface present): needs a network namespace of its own (root)"
fi
ended=$(date +%s%N)
echo "Wine prefix set up in $(((booted - started) / 1000000)) ms, tests ran in $(((ended - booted) / 1000000)) ms"
exit "$status"
