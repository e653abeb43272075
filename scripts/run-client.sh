#!/usr/bin/env bash
# Sets up what is missing, builds, and starts the client. Without a desktop session the
# window opens on a virtual X server (Xvfb).
#
# Usage: scripts/run-client.sh [--demo] [client arguments...]
#   --demo   also start the demo service (scripts/demo-service.sh) and run the client against it,
#            with a data folder of its own; the demo stops when the client ends. As root (sudo)
#            the demo shows vpn mode: its servers in a network namespace, the window as a normal
#            user connecting through the privileged helper (scripts/demo-vpn.sh). Otherwise, or
#            where namespaces cannot be made, it shows proxy mode.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
demo=0
if [ "${1:-}" = "--demo" ]; then
  demo=1
  shift
fi
"$root/scripts/setup-deps.sh"
"$root/scripts/build-engine.sh"
"$root/scripts/build.sh"
cd "$root/build" # the client's working directory: lib_win/ lies here

launcher=()
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No desktop session: starting the client on a virtual display (Xvfb)."
  launcher=(xvfb-run -a)
fi
((demo)) || exec "${launcher[@]}" ./orvik-vpn "$@"

# The demo in vpn mode where root can set it up; proxy mode otherwise.
if [ "$(id -u)" -eq 0 ]; then
  vpn_status=0
  "$root/scripts/demo-vpn.sh" "$root/build" "$@" || vpn_status=$?
  [ "$vpn_status" -eq 3 ] || exit "$vpn_status"
  echo "run-client: showing the demo in proxy mode instead."
else
  echo "run-client: not root, so the demo shows proxy mode; vpn mode in the demo needs root to" \
    "set up its network namespaces (sudo scripts/run-client.sh --demo)."
fi

# The demo: the service in the background, the client in front.
folder=$(mktemp -d "${TMPDIR:-/tmp}/orvik-demo.XXXXXX")
data="${XDG_DATA_HOME:-$HOME/.local/share}/orvik-demo" # keys and settings of the demo client
demo_pid=""
stop_demo() {
  if [ -n "$demo_pid" ] && kill -0 "$demo_pid" 2>/dev/null; then
    kill -TERM "$demo_pid" 2>/dev/null || true
    wait "$demo_pid" 2>/dev/null || true
  fi
  rm -rf "$folder"
}
trap stop_demo EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
ORVIK_BUILD_DIR="$root/build" "$root/scripts/demo-service.sh" --folder "$folder" --client-data "$data" &
demo_pid=$!
for _ in $(seq 1 600); do
  [ -e "$folder/ready" ] && break
  kill -0 "$demo_pid" 2>/dev/null || { echo "run-client: the demo service did not start" >&2; exit 1; }
  sleep 0.1
done
[ -e "$folder/ready" ] || { echo "run-client: the demo service was not ready within 60 seconds" >&2; exit 1; }

# Proxy mode switches the desktop's proxy settings, which live on the session bus (GNOME's
# through dconf); without a session bus the client gets a private one.
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && ! [ -S "${XDG_RUNTIME_DIR:-/nonexistent}/bus" ] &&
   command -v dbus-run-session >/dev/null; then
  launcher+=(dbus-run-session --)
fi
status=0
ORVIK_CONFIG="$folder/config.json" SSL_CERT_FILE="$folder/ca-bundle.pem" XDG_DATA_HOME="$data" \
  "${launcher[@]}" ./orvik-vpn "$@" || status=$?
exit "$status"
