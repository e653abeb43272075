#!/usr/bin/env bash
# Compiles the Windows pieces (native library, platform code) with the mingw-w64 cross compiler.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/build-windows"
mkdir -p "$out"
cxx=x86_64-w64-mingw32-g++
flags=(-std=c++20 -Wall -Wextra -Werror -O1 -I"$root/native" -I"$root/src")
"$cxx" "${flags[@]}" -shared -o "$out/orvikvpn.dll" "$root"/native/win/*.cpp \
  -static -liphlpapi -lws2_32 -lwininet -lole32 -loleaut32 -luuid -lshell32 -lrasapi32
for file in "$root"/src/platform/win/*.cpp; do
  "$cxx" "${flags[@]}" -c -o "$out/$(basename "$file" .cpp).o" "$file"
done
echo "Windows pieces compile."
