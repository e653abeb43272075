#!/usr/bin/env bash
# The package is reproducible: two fresh clones of the same commit, checked out at two times into
# two folders, each packaged by scripts/package.sh as it comes (it sets up and builds what it
# needs in the clone's build-package/), give the same .deb byte for byte, and update.run files
# that differ only in their signatures. Neither package holds a path of the folders it was built
# in. Both builds share ccache (the second, and a rebuild of an unchanged commit, come from it);
# the engine is the pinned one of this checkout, linked into both clones.
# usage: test_reproducible.sh BUILD_DIR     exit 77: skipped (the reason on standard output)
# It works in BUILD_DIR/reproducible/.
set -euo pipefail
build=$(realpath "$1")
root=$(cd "$(dirname "$0")/../.." && pwd)

skip() { echo "SKIP: $*"; exit 77; }
for tool in git cmake ninja ccache dpkg-deb dpkg-shlibdeps openssl sha256sum cmp; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/setup-deps.sh installs it)"
done
[ -x "$root/lib_win/sing-box" ] || skip "no engine at $root/lib_win/sing-box (scripts/build-engine.sh)"
commit=$(git -C "$root" rev-parse HEAD)

work="$build/reproducible"
rm -rf "$work"
mkdir -p "$work"
# The clones stay for a look when the test fails (or when ORVIK_KEEP_WORK is set).
trap 'status=$?; [ "$status" -ne 0 ] || [ -n "${ORVIK_KEEP_WORK:-}" ] || rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 \
  -subj "/CN=Orvik VPN test publisher" -keyout "$work/publisher.key" -out "$work/publisher.pem" \
  2>/dev/null

# One clone of the commit below $work/NAME, its files dated STAMP, packaged into $work/NAME/out.
package() {
  local name=$1 stamp=$2 clone="$work/$1/orvik-vpn"
  git clone -q --no-checkout "$root" "$clone"
  git -C "$clone" -c advice.detachedHead=false checkout -q "$commit"
  find "$clone" -path "$clone/.git" -prune -o -exec touch -h -d "$stamp" {} +
  mkdir -p "$clone/lib_win"
  ln -s "$root/lib_win/sing-box" "$clone/lib_win/sing-box"
  local started=$SECONDS
  "$clone/scripts/package.sh" --out "$work/$name/out" --no-validate \
    --publisher-certificate "$work/publisher.pem" --publisher-key "$work/publisher.key" \
    >"$work/$name/deb" 2>"$work/$name/log" ||
    fail "package.sh in the clone $name failed: $(tail -n 30 "$work/$name/log")"
  echo "clone $name: packaged in $((SECONDS - started)) s"
  grep -q "scripts/setup-deps.sh" "$work/$name/log" && grep -q "scripts/build-engine.sh" \
    "$work/$name/log" || fail "package.sh did not say that it set up its tools and the engine"
}
package first "2001-02-03 04:05:06"
package second "now"

deb_first=$(cat "$work/first/deb")
deb_second=$(cat "$work/second/deb")
[ -f "$deb_first" ] && [ -f "$deb_second" ] || fail "package.sh named no package"
echo "first:  $(sha256sum "$deb_first")"
echo "second: $(sha256sum "$deb_second")"

# What differs, when something does: the members, then the files inside.
explain() {
  for name in first second; do
    mkdir -p "$work/$name/tree"
    dpkg-deb -R "$(cat "$work/$name/deb")" "$work/$name/tree"
    dpkg-deb -c "$(cat "$work/$name/deb")" >"$work/$name/listing"
  done
  diff "$work/first/listing" "$work/second/listing" >&2 || true
  diff -r "$work/first/tree" "$work/second/tree" >&2 || true
}
cmp -s "$deb_first" "$deb_second" || { explain; fail "the two packages of $commit differ"; }

# update.run: the same up to its signature (CMS, its length in 8 bytes, "ORVIKSIG").
unsigned() {
  local file=$1 size signature
  size=$(stat -c %s "$file")
  [ "$(tail -c 8 "$file")" = ORVIKSIG ] || fail "$file carries no signature"
  signature=$((16#$(tail -c 16 "$file" | head -c 8 | od -An -tx1 | tr -d ' \n')))
  head -c $((size - 16 - signature)) "$file"
}
unsigned "$work/first/out/update.run" >"$work/first/update.unsigned"
unsigned "$work/second/out/update.run" >"$work/second/update.unsigned"
cmp -s "$work/first/update.unsigned" "$work/second/update.unsigned" ||
  fail "the two update.run files differ before their signatures"
tail -c "$(stat -c %s "$deb_first")" "$work/first/update.unsigned" | cmp -s - "$deb_first" ||
  fail "update.run does not carry the package"

# No folder of either build reaches the package (the programs included, unpacked).
mkdir -p "$work/unpacked"
dpkg-deb -R "$deb_first" "$work/unpacked"
for folder in "$work/first/orvik-vpn" "$work/second/orvik-vpn" "$root"; do
  found=$(grep -rl -F "$folder" "$work/unpacked" || true)
  [ -z "$found" ] || fail "the package holds the path $folder in: $found"
done
echo "PASS: two builds of $commit gave the same package $(basename "$deb_first")" \
  "($(sha256sum "$deb_first" | cut -d' ' -f1))"
