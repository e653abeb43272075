#!/bin/sh
# Orvik VPN @VERSION@: the self-update for Linux. Installs the Debian package that follows this
# script (after the line __ORVIK_VPN_PACKAGE__; the publisher's signature follows the package).
#   sh update.run            asks, then installs the package (as root)
#   sh update.run --silent   installs the package without a question
set -eu
version='@VERSION@'
package_offset=@OFFSET@
package_size=@SIZE@
package_sha256='@SHA256@'

silent=no
case "${1:-}" in
  --silent) silent=yes ;;
  "") ;;
  *) echo "usage: $0 [--silent]" >&2; exit 2 ;;
esac
if [ "$(id -u)" -ne 0 ]; then
  echo "update.run: installing Orvik VPN $version needs root (sudo sh $0)" >&2
  exit 1
fi
if [ "$silent" = no ]; then
  printf 'Install Orvik VPN %s? [y/N] ' "$version"
  read -r reply </dev/tty || reply=""
  case "$reply" in y | Y | yes) ;; *) echo "Nothing was installed."; exit 1 ;; esac
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tail -c +$((package_offset + 1)) "$0" | head -c "$package_size" >"$work/orvik-vpn.deb"
if [ "$(sha256sum "$work/orvik-vpn.deb" | cut -d' ' -f1)" != "$package_sha256" ]; then
  echo "update.run: the package inside this file is damaged; nothing was installed" >&2
  exit 1
fi
DEBIAN_FRONTEND=noninteractive dpkg -i "$work/orvik-vpn.deb"
exit 0
__ORVIK_VPN_PACKAGE__
