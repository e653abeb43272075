#!/usr/bin/env bash
# Builds the Debian package orvik-vpn_<version>_amd64.deb from an install of the program and
# checks it (lintian, desktop-file-validate, appstreamcli); beside it, the signed self-update
# update.run (a script that installs the package, run with --silent without a question, signed
# with scripts/sign-installer.sh by the update publisher, whose certificate the package installs
# as /usr/share/orvik-vpn/update-publisher.pem). It sets up what it needs first: the Debian packages
# (scripts/setup-deps.sh) and the pinned engine (scripts/build-engine.sh).
# The same commit gives the same package, byte for byte, wherever and whenever it is built: every
# file carries the time of the commit (SOURCE_DATE_EPOCH), the build's folders stay out of the
# programs, and the archive's members are sorted, root's, with fixed modes. update.run is the same
# too, apart from the signature at its end (docs/install.md: checking a package).
# usage: scripts/package.sh [--build-dir DIR] [--out DIR] [--version V] [--no-validate]
#                           [--publisher-certificate PEM --publisher-key PEM | --test-publisher]
#   --build-dir DIR   package this configured build folder (default: a Release build in
#                     build-package/, configured and built here)
#   --out DIR         where the package and update.run are written (default: the build folder)
#   --no-validate     leave out lintian and the validators (a package whose build was checked
#                     already, such as the same tree under another version)
#   --version V       the package's version (default: the project's); the program inside keeps
#                     the version it was built with
#   --publisher-certificate, --publisher-key   the update publisher (also from the environment:
#                     ORVIK_UPDATE_PUBLISHER_CERTIFICATE, ORVIK_UPDATE_PUBLISHER_KEY)
#   --test-publisher  sign with a test publisher made once in the build folder
#                     (update-publisher/): for tests and the demo, never for a release
# Without a publisher the package is built without update.run and without a publisher's
# certificate (its client and helper then install no update), and package.sh says so.
# Standard output names the package only.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=""
out=""
version=""
validate=yes
test_publisher=no
publisher_certificate=${ORVIK_UPDATE_PUBLISHER_CERTIFICATE:-}
publisher_key=${ORVIK_UPDATE_PUBLISHER_KEY:-}
while (($#)); do
  case "$1" in
    --build-dir) build=$(realpath "$2"); shift 2 ;;
    --out) out=$(realpath "$2"); shift 2 ;;
    --version) version=$2; shift 2 ;;
    --no-validate) validate=no; shift ;;
    --publisher-certificate) publisher_certificate=$(realpath "$2"); shift 2 ;;
    --publisher-key) publisher_key=$(realpath "$2"); shift 2 ;;
    --test-publisher) test_publisher=yes; shift ;;
    *) echo "package.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
umask 022
# The time every file of the package carries: the last commit's, unless the caller gives one.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null) || {
    SOURCE_DATE_EPOCH=$(date +%s)
    echo "package.sh: $root is no git checkout; the package carries the time of now" >&2
  }
fi
export SOURCE_DATE_EPOCH
# ccache hands the compiler paths relative to the build folder when the source tree lies below
# its base folder, so no absolute path of this checkout reaches a program (nor the cache's keys).
case "$root/" in
  "${CCACHE_BASEDIR:-//}"*) ;;
  *) export CCACHE_BASEDIR="$root" ;;
esac
export CCACHE_NOHASHDIR=1

echo "package.sh: checking the build's Debian packages (scripts/setup-deps.sh)" >&2
"$root/scripts/setup-deps.sh" >&2
echo "package.sh: checking the pinned engine (scripts/build-engine.sh)" >&2
"$root/scripts/build-engine.sh" >&2
if [ -z "$build" ]; then
  build="$root/build-package"
  echo "package.sh: configuring a Release build in $build" >&2
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVIK_WERROR=OFF \
    -DORVIK_SANITIZE=OFF -DORVIK_BUILD_TESTS=OFF >&2
fi
echo "package.sh: building the installed programs in $build (this takes minutes the first time)" >&2
cmake --build "$build" --target orvik_installed >&2
out=${out:-$build}
version=${version:-$(sed -nE 's/^project\(OrvikVPN VERSION ([0-9.]+).*/\1/p' "$root/CMakeLists.txt")}
if ! [[ "$version" =~ ^[0-9][0-9A-Za-z.+~]*$ ]]; then
  echo "package.sh: $version is not a package version" >&2
  exit 2
fi
if { [ -n "$publisher_certificate" ] && [ -z "$publisher_key" ]; } ||
  { [ -z "$publisher_certificate" ] && [ -n "$publisher_key" ]; }; then
  echo "package.sh: the update publisher needs both its certificate and its key" >&2
  exit 2
fi
if [ "$test_publisher" = yes ] && [ -n "$publisher_certificate" ]; then
  echo "package.sh: --test-publisher and a publisher's certificate and key exclude each other" >&2
  exit 2
fi
if [ "$test_publisher" = yes ]; then
  # A test publisher of this build folder, made once: fine for tests and the demo, never for a
  # release (whoever has the build folder can sign updates for its packages).
  publisher_certificate="$build/update-publisher/certificate.pem"
  publisher_key="$build/update-publisher/key.pem"
  if [ ! -f "$publisher_certificate" ] || [ ! -f "$publisher_key" ]; then
    install -d -m 700 "$build/update-publisher"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
      -subj "/CN=Orvik VPN test update publisher" -keyout "$publisher_key" \
      -out "$publisher_certificate" 2>/dev/null
  fi
  echo "package.sh: signing update.run with the test publisher in $build/update-publisher" >&2
fi
if [ -n "$publisher_certificate" ]; then
  openssl x509 -in "$publisher_certificate" -noout 2>/dev/null ||
    { echo "package.sh: $publisher_certificate is not a PEM certificate" >&2; exit 2; }
fi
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
  echo " -- Orvik VPN <support@orvik.invalid>  $(LC_ALL=C date -u -R -d @"$SOURCE_DATE_EPOCH")"
} | gzip -9n >"$doc/changelog.gz"
chmod 644 "$doc/changelog.gz"

# The update publisher: the installed client and helper check update.run against it.
if [ -n "$publisher_certificate" ]; then
  install -d -m 755 "$stage/usr/share/orvik-vpn"
  install -m 644 "$publisher_certificate" "$stage/usr/share/orvik-vpn/update-publisher.pem"
fi

# Dependencies of the installed programs, as dpkg-shlibdeps finds them.
mkdir -p "$work/shlibs/debian"
echo "Source: orvik-vpn" >"$work/shlibs/debian/control"
elves=()
while IFS= read -r -d '' file; do
  file -b "$file" | grep -q '^ELF.*dynamically linked' && elves+=("$file")
done < <(find "$stage/usr/bin" "$stage/usr/lib/orvik-vpn" -type f -print0)
depends=$(cd "$work/shlibs" && dpkg-shlibdeps -O -l"$stage/usr/lib/orvik-vpn" "${elves[@]}" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')
# Qt loads its picture and platform plugins itself; the group tools come from passwd;
# deb-systemd-helper and deb-systemd-invoke (the maintainer scripts) come from
# init-system-helpers.
depends="$depends, qt6-image-formats-plugins, qt6-qpa-plugins, passwd, init-system-helpers (>= 1.52)"
# The helper's firewall table goes through libnftables (dpkg-shlibdeps names it already when the
# helper is linked dynamically; named here so that it is never left out).
case "$depends" in
*libnftables1*) ;;
*) depends="$depends, libnftables1" ;;
esac

install -d -m 755 "$stage/DEBIAN"
# As dpkg-gencontrol counts it (whole KiB per file, one per folder or link), not as the file
# system that holds the stage allocates it.
installed_size=$(find "$stage" -mindepth 1 -path "$stage/DEBIAN" -prune -o -printf '%y %s\n' |
  awk '{ total += ($1 == "f") ? int(($2 + 1023) / 1024) : 1 } END { print total + 0 }')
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
# Fixed modes and times: folders 755, files 644 or (executable) 755, all of the commit's time.
# (dpkg-deb sorts the members, makes them root's and clamps newer times to SOURCE_DATE_EPOCH;
# older ones it would keep, so every file gets the commit's time here.)
find "$stage" -type d -exec chmod 755 {} +
find "$stage" -type f -perm /111 -exec chmod 755 {} +
find "$stage" -type f ! -perm /111 -exec chmod 644 {} +
find "$stage" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +

mkdir -p "$out"
# An update.run of an earlier run never stays beside this package.
rm -f "$out/update.run"
dpkg-deb --root-owner-group -Zgzip --build "$stage" "$out/$package" >/dev/null

# update.run: the installing script, the package after it, the publisher's signature at its end.
# The script's numbers are padded to a fixed width, so the package's offset is the script's size.
header() {
  sed -e "s/@VERSION@/$version/g" -e "s/@OFFSET@/$(printf '%-12s' "$1")/" \
    -e "s/@SIZE@/$(printf '%-12s' "$2")/" -e "s/@SHA256@/$3/" "$root/packaging/update-run.sh"
}
if [ -n "$publisher_certificate" ]; then
  package_size=$(stat -c %s "$out/$package")
  package_sha256=$(sha256sum "$out/$package" | cut -d' ' -f1)
  offset=$(header 0 "$package_size" "$package_sha256" | wc -c)
  {
    header "$offset" "$package_size" "$package_sha256"
    cat "$out/$package"
  } >"$work/update.run"
  "$root/scripts/sign-installer.sh" "$work/update.run" "$publisher_certificate" "$publisher_key" \
    "$out/update.run"
  chmod 755 "$out/update.run"
else
  echo "package.sh: no update publisher given: update.run was not written, and the package" \
    "carries no publisher's certificate, so it installs no update. Give --publisher-certificate" \
    "and --publisher-key (a release), or --test-publisher (tests and the demo)." >&2
fi

# The checks (their reports on standard error; standard output names the package only).
if [ "$validate" = no ]; then
  echo "$out/$package"
  exit 0
fi
desktop-file-validate "$stage/usr/share/applications/orvik-vpn.desktop" >&2
appstreamcli validate --no-net "$stage/usr/share/metainfo/vpn.orvik.client.metainfo.xml" >&2
if command -v lintian >/dev/null; then
  lintian --fail-on error --allow-root "$out/$package" >&2
else
  echo "package.sh: lintian is not installed (scripts/setup-deps.sh installs it)" >&2
  exit 1
fi
echo "$out/$package"
