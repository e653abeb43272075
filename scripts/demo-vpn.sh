#!/usr/bin/env bash
# The demo in vpn mode (scripts/run-client.sh --demo runs it when it has root): the demo
# service's servers and hosts in a network namespace of their own, reached over a veth pair
# from a second namespace where the window runs as a normal user and connects through the
# privileged helper, as an installed client does. Loopback never enters a tunnel, so the
# servers cannot sit there in vpn mode. Root is needed only to set this up: the window runs as
# the user who called sudo, or else as the user "orvik-demo" (made for the demo and removed
# after it), a member of the group orvik-vpn while the demo runs. Everything the demo made
# (namespaces, helper, membership, user, files) goes away when the window ends.
#
# Usage: scripts/demo-vpn.sh BUILD_DIR [client arguments...]
#   BUILD_DIR   a build folder of the client (scripts/build.sh: build/)
# Prints why and exits with 3 when vpn mode cannot be shown here (not root, no namespaces).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: scripts/demo-vpn.sh BUILD_DIR [client arguments...]}" && pwd)
shift

cannot() {
  echo "demo-vpn: $*" >&2
  exit 3
}
[ "$(id -u)" -eq 0 ] || cannot "vpn mode in the demo needs root to set up its network namespaces (run with sudo)"
for tool in ip setpriv useradd userdel groupadd groupdel gpasswd runuser; do
  command -v "$tool" >/dev/null || cannot "$tool is not installed"
done
[ -e /dev/net/tun ] || cannot "/dev/net/tun is missing"
for program in orvik-vpn orvik-demo-service lib_win/orvik-vpn-helper lib_win/sing-box; do
  [ -x "$build/$program" ] || cannot "$build/$program is missing; build first (scripts/build.sh)"
done

group=orvik-vpn
folder=$(mktemp -d "${TMPDIR:-/tmp}/orvik-demo-vpn.XXXXXX")
chmod 711 "$folder" # the window's user reaches its own files below it, and nothing else
made_user=0 made_group=0 added_member=0 service_pid="" helper_pid="" window_pid="" user=""
cleanup() {
  # The window in a session of its own: all of it (virtual display, bus, client) ends together.
  # The client ends on SIGTERM as its Quit does (disconnecting first); what is left after ten
  # seconds is killed.
  if [ -n "$window_pid" ] && kill -0 -- "-$window_pid" 2>/dev/null; then
    kill -TERM -- "-$window_pid" 2>/dev/null || true
    for _ in $(seq 1 100); do
      kill -0 -- "-$window_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL -- "-$window_pid" 2>/dev/null || true
    wait "$window_pid" 2>/dev/null || true
  fi
  for pid in "$helper_pid" "$service_pid"; do
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  if ((added_member)); then gpasswd -d "$user" "$group" >/dev/null 2>&1 || true; fi
  if ((made_user)); then userdel "$user" >/dev/null 2>&1 || true; fi
  if ((made_group)); then groupdel "$group" >/dev/null 2>&1 || true; fi
  rm -rf "$folder"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The installed layout (the client finds the engine and library in ../lib/orvik-vpn, and the
# helper runs only an engine that root alone may change), where any user may read it.
tree="$folder/install"
cmake --install "$build" --prefix "$tree" >/dev/null

# The window's user, in the group whose members the helper serves.
if getent group "$group" >/dev/null; then :; else
  groupadd --system "$group"
  made_group=1
fi
if [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
  user=$SUDO_USER
else
  user=orvik-demo
  if ! id -u "$user" >/dev/null 2>&1; then
    useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin \
      --user-group "$user"
    made_user=1
  fi
fi
if ! id -nG "$user" | tr ' ' '\n' | grep -qx "$group"; then
  gpasswd -a "$user" "$group" >/dev/null
  added_member=1
fi
uid=$(id -u "$user")
gid=$(id -g "$user")
if [ "$user" = orvik-demo ]; then
  home="$folder/home"
  install -d -m 700 -o "$uid" -g "$gid" "$home"
else
  home=$(getent passwd "$user" | cut -d: -f6)
fi
data="$home/.local/share/orvik-demo" # keys and settings of the demo client
runuser -u "$user" -- mkdir -p "$data/state"
runtime="$folder/runtime"
install -d -m 700 -o "$uid" -g "$gid" "$runtime"

# The service on the server host of its namespaces; it prepares the client's data for vpn mode.
service="$folder/service"
install -d -m 711 "$service"
# Sessions of their own, here and below: a Ctrl-C in the terminal reaches this script alone,
# which then ends the window first and the helper and the service after it.
setsid "$build/orvik-demo-service" "$service" --client-data "$data" --vpn &
service_pid=$!
for _ in $(seq 1 600); do
  [ -e "$service/ready" ] && break
  kill -0 "$service_pid" 2>/dev/null || cannot "the demo service did not start"
  sleep 0.1
done
[ -e "$service/ready" ] || cannot "the demo service was not ready within 60 seconds"
chown -R "$uid:$gid" "$data"
chown "$uid:$gid" "$service/config.json" "$service/ca-bundle.pem" "$service/ca.pem"
ns=$(cat "$service/namespace")

# The helper on the client's host, as its systemd unit would run it there.
install -d -m 755 "$folder/run"
socket="$folder/run/helper.sock"
setsid ip netns exec "$ns" "$tree/lib/orvik-vpn/orvik-vpn-helper" --socket "$socket" \
  --group "$group" >"$folder/helper.log" 2>&1 &
helper_pid=$!
for _ in $(seq 1 200); do
  grep -qs listening "$folder/helper.log" && break
  kill -0 "$helper_pid" 2>/dev/null || cannot "the helper did not start: $(cat "$folder/helper.log")"
  sleep 0.1
done

# The window: as the user, in the client's namespace, in a session of its own (its whole
# group is ended at the end), with a private session bus (the demo's
# proxy mode never touches the desktop's own proxy settings). The user's own display where it
# has one, else a virtual one.
environment=(HOME="$home" USER="$user" LOGNAME="$user" PATH=/usr/local/bin:/usr/bin:/bin
  LANG="${LANG:-C.UTF-8}" XDG_DATA_HOME="$data" XDG_STATE_HOME="$data/state"
  XDG_RUNTIME_DIR="$runtime" ORVIK_CONFIG="$service/config.json"
  SSL_CERT_FILE="$service/ca-bundle.pem" ORVIK_VPN_HELPER_SOCKET="$socket")
launcher=()
if [ -n "${DISPLAY:-}" ] && [ "$user" != orvik-demo ]; then
  environment+=(DISPLAY="$DISPLAY")
  [ -z "${XAUTHORITY:-}" ] || environment+=(XAUTHORITY="$XAUTHORITY")
else
  echo "The demo's window opens on a virtual display (Xvfb)."
  launcher=(xvfb-run -a)
fi
echo "Orvik VPN demo in vpn mode: the window runs as $user in the network namespace $ns;"
echo "paste a demo key (above), connect, and the tunnel is set up by the helper."
setsid ip netns exec "$ns" setpriv --reuid="$uid" --regid="$gid" --init-groups --inh-caps=-all -- \
  env -i -C "$data" "${environment[@]}" "${launcher[@]}" dbus-run-session -- \
  "$tree/bin/orvik-vpn" "$@" &
window_pid=$!
status=0
wait "$window_pid" || status=$?
exit "$status"
