#!/usr/bin/env bash
# Re-makes the client's pictures and fonts in assets/ from free-licence packages: the npm
# packages pinned (with their checksums) in scripts/asset-packages, installed into
# .cache/asset-packages without running any of their scripts, and our own drawings in
# scripts/make_assets.py. Installs the Debian tools it needs when they are missing.
# The results are committed; run this only to change or re-check them.
#   scripts/make-assets.sh [--sheet /tmp/assets-sheet.png]   # optional contact sheet
set -euo pipefail
cd "$(dirname "$0")/.."

tools=(librsvg2-bin python3-pil python3-fonttools python3-brotli npm)
missing=()
for package in "${tools[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
# npm may come with a Node installation of its own rather than the Debian package.
if command -v npm >/dev/null; then
  for i in "${!missing[@]}"; do [ "${missing[$i]}" = npm ] && unset 'missing[i]'; done
fi
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi

cache=.cache/asset-packages
mkdir -p "$cache"
cp scripts/asset-packages/package.json scripts/asset-packages/package-lock.json "$cache/"
(cd "$cache" && npm ci --ignore-scripts --legacy-peer-deps --no-audit --no-fund --loglevel=error)

# Debian's Python, which has the modules installed above.
/usr/bin/python3 scripts/make_assets.py "$cache/node_modules" assets "$@"
