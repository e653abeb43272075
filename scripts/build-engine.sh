#!/usr/bin/env bash
# Builds the pinned sing-box release from its Go module into lib_win/sing-box. The result is
# kept, so a second run only checks the version. See README ("The engine") for why this one.
set -euo pipefail

VERSION=1.11.15
TAGS=with_utls,with_reality_server,with_clash_api
root=$(cd "$(dirname "$0")/.." && pwd)
target="$root/lib_win/sing-box"

if [ -x "$target" ] && "$target" version 2>/dev/null | grep -q "^sing-box version $VERSION\$" &&
   "$target" version | grep -q "Tags: $TAGS"; then
  exit 0
fi

go_cmd=$(command -v go || true)
[ -n "$go_cmd" ] || { [ -x /usr/local/go/bin/go ] && go_cmd=/usr/local/go/bin/go; }
if [ -z "$go_cmd" ]; then
  echo "build-engine: no Go toolchain found (go 1.22 or newer is needed to build sing-box $VERSION)" >&2
  exit 1
fi

echo "Building sing-box $VERSION with $("$go_cmd" version)"
work="$root/.cache/engine"
mkdir -p "$work/bin" "$root/lib_win"
GOBIN="$work/bin" CGO_ENABLED=0 GOFLAGS=-mod=mod "$go_cmd" install -trimpath -tags "$TAGS" \
  -ldflags "-s -w -X github.com/sagernet/sing-box/constant.Version=$VERSION" \
  "github.com/sagernet/sing-box/cmd/sing-box@v$VERSION"
install -m 0755 "$work/bin/sing-box" "$target"
"$target" version | head -n 1
