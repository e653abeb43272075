#!/usr/bin/env bash
# Starts the demo service: everything a key needs, on this machine's loopback only — a stand-in of
# the service's backend, a subscription host with VLESS-REALITY locations in five countries, a
# dynamic Outline host, the VPN servers behind the keys (the pinned engine), an IP-echo host —
# with HTTPS trusted through a throw-away certificate authority. It prints the keys to paste and
# runs until Ctrl-C or SIGTERM; then everything it started stops.
#
# Usage: scripts/demo-service.sh [--folder DIR] [--client-data DIR] [--update FILE
#                                [--update-version V] [--update-publisher PEM]]
#   --folder DIR        where its files go: DIR/config.json (the client configuration, for
#                       ORVIK_CONFIG), DIR/ca-bundle.pem (for SSL_CERT_FILE), DIR/keys.json, and
#                       DIR/ready once everything answers. Default: a temporary folder, removed
#                       at the end.
#   --client-data DIR   the client will run with XDG_DATA_HOME=DIR: remove the keys of an earlier
#                       demo there and set proxy mode.
#   --update FILE       the backend announces a newer version (--update-version, default the
#                       client's own with its last number one higher) whose link is FILE, a signed
#                       update.run from scripts/package.sh; --update-publisher names the
#                       certificate it is checked against (default: the one installed with the
#                       client; the test publisher of scripts/package.sh --test-publisher is
#                       BUILD/update-publisher/certificate.pem)
# The service is built with the client (scripts/build.sh); ORVIK_BUILD_DIR names another build
# folder than build/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ORVIK_BUILD_DIR:-$root/build}
service="$build/orvik-demo-service"
[ -x "$service" ] || { echo "demo-service: $service is missing; build first (scripts/build.sh)" >&2; exit 1; }
[ -x "$build/lib_win/sing-box" ] || { echo "demo-service: no engine in $build/lib_win; run scripts/build-engine.sh, then scripts/build.sh" >&2; exit 1; }

folder="" own_folder=0 arguments=()
while (($#)); do
  case "$1" in
    --folder) folder=${2:?--folder needs a folder}; shift 2 ;;
    --client-data) arguments+=(--client-data "${2:?--client-data needs a folder}"); shift 2 ;;
    --update | --update-version | --update-publisher) arguments+=("$1" "${2:?$1 needs a value}"); shift 2 ;;
    *) echo "usage: scripts/demo-service.sh [--folder DIR] [--client-data DIR] [--update FILE [--update-version V] [--update-publisher PEM]]" >&2; exit 2 ;;
  esac
done
if [ -z "$folder" ]; then
  folder=$(mktemp -d "${TMPDIR:-/tmp}/orvik-demo.XXXXXX")
  own_folder=1
fi
rm -f "$folder/ready"

pid=""
stop() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  if ((own_folder)); then rm -rf "$folder"; else rm -f "$folder/ready"; fi
}
trap stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

"$service" "$folder" "${arguments[@]}" &
pid=$!
# Making the certificate authority and starting the servers takes a few seconds.
for _ in $(seq 1 600); do
  [ -e "$folder/ready" ] && break
  kill -0 "$pid" 2>/dev/null || { wait "$pid" || true; echo "demo-service: the service did not start" >&2; exit 1; }
  sleep 0.1
done
[ -e "$folder/ready" ] || { echo "demo-service: the service was not ready within 60 seconds" >&2; exit 1; }
wait "$pid"
