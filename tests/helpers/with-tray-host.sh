#!/usr/bin/env bash
# Runs a command on a virtual X server of its own that has a system tray host (trayer), as a
# desktop with a tray has. Exits 77 (a skip) when Xvfb or trayer is missing.
# Usage: with-tray-host.sh COMMAND [ARG...]
set -uo pipefail
if ! command -v Xvfb >/dev/null || ! command -v trayer >/dev/null; then
  echo "SKIP: needs Xvfb and trayer (scripts/setup-deps.sh installs them)"
  exit 77
fi
work=$(mktemp -d)
cleanup() {
  [ -n "${tray:-}" ] && kill "$tray" 2>/dev/null
  [ -n "${server:-}" ] && kill "$server" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
# The server picks a free display and writes its number once it accepts clients.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
server=$!
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  kill -0 "$server" 2>/dev/null || { cat "$work/xvfb.log"; exit 1; }
  sleep 0.1
done
[ -s "$work/display" ] || { echo "Xvfb did not start"; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"
# Only the X tray: no session bus whose status-notifier host could answer instead.
unset DBUS_SESSION_BUS_ADDRESS
trayer --edge top --align right --widthtype pixel --width 200 --height 32 \
  --transparent false 2>"$work/trayer.log" &
tray=$!
QT_QPA_PLATFORM=xcb "$@"
