#!/usr/bin/env bash
# Sets up what is missing, builds, and starts the client. Without a desktop session the
# window opens on a virtual X server (Xvfb).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup-deps.sh"
"$root/scripts/build-engine.sh"
"$root/scripts/build.sh"
cd "$root/build" # the client's working directory: lib_win/ lies here
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No desktop session: starting the client on a virtual display (Xvfb)."
  exec xvfb-run -a ./orvik-vpn "$@"
fi
exec ./orvik-vpn "$@"
