#!/usr/bin/env bash
# Installs the Debian packages the client, its tests and its engine build need. Quick when
# everything is there already.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ccache
  qt6-base-dev qt6-svg-dev qt6-image-formats-plugins qt6-qpa-plugins libgl-dev
  qcoro-qt6-dev nlohmann-json3-dev libyaml-cpp-dev libssh-dev libqrencode-dev libssl-dev
  openssl xvfb xauth clang-format openssh-server openssh-client iproute2 procps
  g++-mingw-w64-x86-64 python3 ca-certificates
  # Desktop proxy settings for the native library's tests: GNOME's gsettings with dconf in a
  # private D-Bus session, and KDE's kreadconfig5/kwriteconfig5.
  libglib2.0-bin gsettings-desktop-schemas dconf-gsettings-backend dconf-service dbus-daemon
  libkf5config-bin
  # A system tray host on a virtual X server for the tray icon's window test.
  trayer
  # The Windows library's test runs it under Wine (64-bit only).
  wine64 osslsigncode
  # The Debian package (scripts/package.sh) and its checks.
  dpkg-dev fakeroot lintian desktop-file-utils appstream file
  # The helper's firewall table (libnftables), and nft and tcpdump to look at it by hand.
  libnftables-dev nftables tcpdump
)

# The parser fuzzers (scripts/fuzz.sh) need clang with libFuzzer.
if [ "${1:-}" = "--fuzz" ]; then
  packages+=(clang libclang-rt-14-dev)
fi

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi
