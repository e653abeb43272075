#!/usr/bin/env bash
# Compiles the Windows pieces (native library, platform code) with the mingw-w64 cross compiler,
# together with the program that runs them under Wine (tests/wine) and its stand-in children.
# Usage: check-windows.sh [OUTPUT_DIR]   (default: build-windows)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build-windows}
mkdir -p "$out"
cxx=x86_64-w64-mingw32-g++
flags=(-std=c++20 -Wall -Wextra -Werror -O1 -I"$root/native" -I"$root/src")
library_libs=(-liphlpapi -lws2_32 -lwininet -lole32 -loleaut32 -luuid -lshell32 -lrasapi32)
platform_libs=(-lcrypt32 -lwintrust -lbcrypt)
# Two compiler runs at a time: the library, and the test program with the platform code.
"$cxx" "${flags[@]}" -shared -o "$out/orvikvpn.dll" "$root"/native/win/*.cpp \
  -static "${library_libs[@]}" &
library=$!
"$cxx" "${flags[@]}" -o "$out/native_win_wine.exe" "$root/tests/wine/native_win_wine.cpp" \
  "$root"/src/platform/win/*.cpp -static -lwininet -liphlpapi -lws2_32 -lrasapi32 "${platform_libs[@]}"
wait "$library"
stand_in="$root/tests/wine/stand_in.cpp"
"$cxx" "${flags[@]}" -o "$out/sing-box-stand-in.exe" "$stand_in" -static
"$cxx" "${flags[@]}" -DORVIK_STAND_IN='"original"' -o "$out/installer-original.exe" "$stand_in" -static
"$cxx" "${flags[@]}" -DORVIK_STAND_IN='"replacement"' -o "$out/installer-replacement.exe" \
  "$stand_in" -static
echo "Windows pieces compile."
