#!/usr/bin/env bash
# Builds the pinned sing-box release from its Go module into lib_win/sing-box. With --compat it
# also builds the older line the client's documents were first written for into
# .cache/engine-1.11/sing-box, which the tests use to check that those documents still run there
# unchanged. Every result is kept, so a second run only checks versions. See docs/engine.md.
# Usage: scripts/build-engine.sh [--compat]
set -euo pipefail

# The current release line. Since 1.12 the REALITY server (which the loopback tests run) comes
# with with_utls; the separate with_reality_server tag is a compile error there.
VERSION=1.14.1
TAGS=with_utls,with_clash_api
# The line the documents were written for: kept buildable for the compatibility check only.
COMPAT_VERSION=1.11.15
COMPAT_TAGS=with_utls,with_reality_server,with_clash_api

root=$(cd "$(dirname "$0")/.." && pwd)
compat=false
case "${1:-}" in
  "") ;;
  --compat) compat=true ;;
  *) echo "usage: $0 [--compat]" >&2; exit 2 ;;
esac

go_cmd=""
find_go() {
  [ -n "$go_cmd" ] && return 0
  go_cmd=$(command -v go || true)
  [ -n "$go_cmd" ] || { [ -x /usr/local/go/bin/go ] && go_cmd=/usr/local/go/bin/go; }
  if [ -z "$go_cmd" ]; then
    echo "build-engine: no Go toolchain found (go 1.21 or newer is needed; it fetches the" \
      "toolchain sing-box $VERSION asks for, go 1.25.5, by itself)" >&2
    exit 1
  fi
}

# build VERSION TAGS TARGET: builds that release into TARGET unless TARGET already is it.
build() {
  local version=$1 tags=$2 target=$3
  if [ -x "$target" ] && "$target" version 2>/dev/null | grep -q "^sing-box version $version\$" &&
     "$target" version | grep -q "^Tags: $tags\$"; then
    return 0
  fi
  find_go
  echo "Building sing-box $version with $("$go_cmd" version)"
  local work="$root/.cache/engine-build-$version"
  mkdir -p "$work/bin" "$(dirname "$target")"
  # Niced: the build takes both cores for minutes.
  GOBIN="$work/bin" CGO_ENABLED=0 GOFLAGS=-mod=mod nice -n 10 "$go_cmd" install -trimpath \
    -tags "$tags" -ldflags "-s -w -X github.com/sagernet/sing-box/constant.Version=$version" \
    "github.com/sagernet/sing-box/cmd/sing-box@v$version"
  install -m 0755 "$work/bin/sing-box" "$target"
  "$target" version | head -n 1
}

build "$VERSION" "$TAGS" "$root/lib_win/sing-box"
if $compat; then
  build "$COMPAT_VERSION" "$COMPAT_TAGS" "$root/.cache/engine-1.11/sing-box"
fi
