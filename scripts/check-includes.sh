#!/usr/bin/env bash
# Keeps the source folders depending one way: a folder may include its own headers and those of
# folders below it, never of a folder above it or beside it.
#   platform → ground → keys → store → engine → latency → backend → states → ui, cli → app
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
declare -A rank=([platform]=0 [ground]=1 [keys]=2 [store]=3 [engine]=4 [latency]=5 [backend]=6
  [states]=7 [ui]=8 [cli]=8 [app]=9)
status=0
while IFS= read -r file; do
  rel=${file#"$root/src/"}
  folder=${rel%%/*}
  [ -n "${rank[$folder]:-}" ] || { echo "check-includes: $rel: folder '$folder' has no place in the order" >&2; status=1; continue; }
  while IFS= read -r line; do
    number=${line%%:*}
    target=$(sed -E 's/.*#include "([a-z_]+)\/.*/\1/' <<<"${line#*:}")
    [ "$target" = "$folder" ] && continue
    if [ -z "${rank[$target]:-}" ]; then
      echo "check-includes: src/$rel:$number includes unknown folder '$target'" >&2
      status=1
    elif ((rank[$target] >= rank[$folder])); then
      echo "check-includes: src/$rel:$number: $folder may not include $target (not below it)" >&2
      status=1
    fi
  done < <(grep -nE '^\s*#\s*include "[a-z_]+/' "$file" || true)
done < <(find "$root/src" -type f \( -name '*.h' -o -name '*.cpp' \))
((status == 0)) && echo "check-includes: every folder includes only folders below it"
exit $status
