#!/usr/bin/env bash
# Builds the Debian package orvik-vpn_<version>_amd64.deb from an install of the program and
# checks it (lintian, desktop-file-validate, appstreamcli).
# usage: scripts/package.sh [--build-dir DIR] [--out DIR]
#   --build-dir DIR   package this configured build folder (default: a Release build in
#                     build-package/, configured and built here)
#   --out DIR         where the package is written (default: the build folder)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=""
out=""
while (($#)); do
  case "$1" in
    --build-dir) build=$(realpath "$2"); shift 2 ;;
    --out) out=$(realpath "$2"); shift 2 ;;
    *) echo "package.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
if [ -z "$build" ]; then
  build="$root/build-package"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVIK_WERROR=OFF \
    -DORVIK_SANITIZE=OFF -DORVIK_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target orvik_installed >/dev/null
out=${out:-$build}
version=$(sed -nE 's/^project\(OrvikVPN VERSION ([0-9.]+).*/\1/p' "$root/CMakeLists.txt")
package="orvik-vpn_${version}_amd64.deb"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage="$work/stage"
DESTDIR="$stage" cmake --install "$build" --prefix /usr --strip >/dev/null

# Documentation that every Debian package carries.
doc="$stage/usr/share/doc/orvik-vpn"
install -d -m 755 "$doc"
install -m 644 "$root/packaging/debian/copyright" "$doc/copyright"
install -d -m 755 "$stage/usr/share/lintian/overrides"
install -m 644 "$root/packaging/debian/lintian-overrides" "$stage/usr/share/lintian/overrides/orvik-vpn"
{
  echo "orvik-vpn ($version) stable; urgency=medium"
  echo
  echo "  * Release $version."
  echo
  echo " -- Orvik VPN <support@orvik.invalid>  $(LC_ALL=C date -u -R -d @"$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)")"
} | gzip -9n >"$doc/changelog.gz"
chmod 644 "$doc/changelog.gz"

# Dependencies of the installed programs, as dpkg-shlibdeps finds them.
mkdir -p "$work/shlibs/debian"
echo "Source: orvik-vpn" >"$work/shlibs/debian/control"
elves=()
while IFS= read -r -d '' file; do
  file -b "$file" | grep -q '^ELF.*dynamically linked' && elves+=("$file")
done < <(find "$stage/usr/bin" "$stage/usr/lib/orvik-vpn" -type f -print0)
depends=$(cd "$work/shlibs" && dpkg-shlibdeps -O -l"$stage/usr/lib/orvik-vpn" "${elves[@]}" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')
# Qt loads its picture and platform plugins itself; the group tools come from passwd.
depends="$depends, qt6-image-formats-plugins, qt6-qpa-plugins, passwd"

install -d -m 755 "$stage/DEBIAN"
installed_size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
cat >"$stage/DEBIAN/control" <<CONTROL
Package: orvik-vpn
Version: $version
Architecture: amd64
Maintainer: Orvik VPN <support@orvik.invalid>
Installed-Size: $installed_size
Depends: $depends
Section: net
Priority: optional
Homepage: https://orvik.invalid/
Description: VPN client of the Orvik VPN service
 Keeps the service's VPN keys (VLESS with REALITY, Shadowsocks), measures the
 delay of every location and connects as a VPN or as the desktop's proxy.
 A small privileged helper sets up the VPN tunnel for members of the group
 orvik-vpn, so the window never runs as root.
CONTROL
for script in postinst prerm postrm; do
  install -m 755 "$root/packaging/debian/$script" "$stage/DEBIAN/$script"
done
find "$stage" -type d -exec chmod 755 {} +

mkdir -p "$out"
dpkg-deb --root-owner-group -Zgzip --build "$stage" "$out/$package" >/dev/null

# The checks (their reports on standard error; standard output names the package only).
desktop-file-validate "$stage/usr/share/applications/orvik-vpn.desktop" >&2
appstreamcli validate --no-net "$stage/usr/share/metainfo/vpn.orvik.client.metainfo.xml" >&2
if command -v lintian >/dev/null; then
  lintian --fail-on error --allow-root "$out/$package" >&2
else
  echo "package.sh: lintian is not installed (scripts/setup-deps.sh installs it)" >&2
  exit 1
fi
echo "$out/$package"
