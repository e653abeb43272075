#!/usr/bin/env bash
# Compiles the Windows pieces (native library, platform code) with the mingw-w64 cross compiler,
# together with the program that runs them under Wine (tests/wine) and its stand-in children,
# and checks that the client's Windows-only branches (every source under src/ with a Q_OS_WIN or
# _WIN32 branch) compile for Windows: a syntax check against this machine's Qt and QCoro headers
# (no Qt for Windows is installed here, so nothing of the client is linked).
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
  "$root"/src/platform/win/*.cpp "$root"/src/platform/*.cpp -static -lwininet -liphlpapi \
  -lws2_32 -lrasapi32 "${platform_libs[@]}"
wait "$library"

# The client's Windows branches. Qt for Windows is built with the POSIX thread model of
# mingw-w64 (std::thread and std::mutex need it), so they are checked with that compiler.
client_cxx=x86_64-w64-mingw32-g++-posix
qt=$(pkg-config --variable=includedir Qt6Core 2>/dev/null || true)
[ -n "$qt" ] && [ -d "$qt/QtCore" ] || { echo "check-windows: no Qt 6 headers (qt6-base-dev)" >&2; exit 1; }
# Header-only libraries of this machine that the client's headers name; the cross compiler does
# not search /usr/include itself.
extra="$out/client-includes"
mkdir -p "$extra"
ln -sfn /usr/include/nlohmann "$extra/nlohmann"
client_flags=(-std=c++20 -fsyntax-only -Wall -Wextra -Werror -Wno-attributes -fcoroutines
  -I"$root/src" -I"$root/native" -isystem "$extra"
  -DQT_CORE_LIB -DQT_NETWORK_LIB -DQT_CONCURRENT_LIB -DQT_GUI_LIB -DQT_WIDGETS_LIB)
for module in "" QtCore QtNetwork QtConcurrent QtGui QtWidgets QtSvg; do
  client_flags+=(-isystem "$qt/$module")
done
client_flags+=(-isystem /usr/include/qcoro6 -isystem /usr/include/qcoro6/QCoro
  -isystem /usr/include/qcoro6/qcoro)
mapfile -t branches < <(grep -rlE '^\s*#\s*(if|ifdef|ifndef|elif).*(Q_OS_WIN|_WIN32)' "$root/src" \
  --include='*.cpp' | grep -v "^$root/src/platform/" | sort)
running=()
for file in "${branches[@]}"; do
  "$client_cxx" "${client_flags[@]}" "$file" &
  running+=($!)
  if ((${#running[@]} == 2)); then
    wait "${running[0]}"
    running=("${running[1]}")
  fi
done
for pid in "${running[@]}"; do wait "$pid"; done
echo "Client's Windows branches compile: ${#branches[@]} files"
"$cxx" "${flags[@]}" -shared -o "$out/wininet-fake.dll" "$root/tests/wine/wininet_fake.cpp" -static
stand_in="$root/tests/wine/stand_in.cpp"
"$cxx" "${flags[@]}" -o "$out/sing-box-stand-in.exe" "$stand_in" -static
"$cxx" "${flags[@]}" -DORVIK_STAND_IN='"original"' -o "$out/installer-original.exe" "$stand_in" -static
"$cxx" "${flags[@]}" -DORVIK_STAND_IN='"replacement"' -o "$out/installer-replacement.exe" \
  "$stand_in" -static
echo "Windows pieces compile."
