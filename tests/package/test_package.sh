#!/usr/bin/env bash
# The Debian package as a user meets it: built by scripts/package.sh (which validates it),
# installed with dpkg -i, the installed client and tool run by an unprivileged user from that
# user's home folder (no build folder anywhere in sight), and removed with dpkg -r, which must
# leave nothing of the package behind except the user's own files. Before that, the Linux
# self-update: package.sh's signed update.run for the next version, handed as an open file by an
# unprivileged member of the group to the installed helper, which checks it and installs it;
# tampered, truncated, unsigned and foreign-signed copies, the installed version's own update, a
# path and an outsider are refused and install nothing. Around it, the package's maintainer
# scripts: the socket enabled on the first install, an administrator's disable or mask kept across upgrades, a copy of update.run
# left in /run/orvik-vpn by an unfinished update dropped by the next upgrade, the group kept on a
# removal and gone with the purge. And package.sh signs with a test publisher only when told to.
# usage: test_package.sh BUILD_DIR       exit 77: skipped (the reason on standard output)
set -euo pipefail
build=$(realpath "$1")
root=$(cd "$(dirname "$0")/../.." && pwd)

skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "installing a package needs root"
for tool in dpkg dpkg-deb dpkg-shlibdeps lintian desktop-file-validate appstreamcli useradd runuser \
  openssl python3 unshare; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/setup-deps.sh installs it)"
done
if dpkg-query -W -f='${Status}' orvik-vpn 2>/dev/null | grep -q 'ok installed'; then
  skip "orvik-vpn is installed on this machine already; the test does not replace it"
fi

work=$(mktemp -d)
chmod 755 "$work" # the test user lives below it
user="orvikpkg$$"
client=""
helper=""
cleanup() {
  [ -z "$client" ] || kill -KILL -- "-$client" 2>/dev/null || true
  [ -z "$helper" ] || kill -TERM "$helper" 2>/dev/null || true
  userdel -r "$user" >/dev/null 2>&1 || true
  dpkg -P orvik-vpn >/dev/null 2>&1 || true
  # What the test did as the administrator, should it have stopped before undoing it.
  rm -f /etc/systemd/system/orvik-vpn-helper.socket \
    /etc/systemd/system/sockets.target.wants/orvik-vpn-helper.socket
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# The SHA-256 fingerprint of a certificate, and of the certificate that signed an update.run (its
# tail: the DER signature, the signature's length in 8 bytes, "ORVIKSIG").
fingerprint() { openssl x509 -in "$1" -noout -fingerprint -sha256 | cut -d= -f2; }
signer_of() {
  python3 -c '
import sys
data = open(sys.argv[1], "rb").read()
assert data[-8:] == b"ORVIKSIG"
size = int.from_bytes(data[-16:-8], "big")
sys.stdout.buffer.write(data[-16 - size:-16])
' "$1" | openssl pkcs7 -inform DER -print_certs 2>/dev/null |
    openssl x509 -noout -fingerprint -sha256 | cut -d= -f2
}

# The update publisher, and another one.
for name in publisher other; do
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 \
    -subj "/CN=Orvik VPN test $name" -keyout "$work/$name.key" -out "$work/$name.pem" 2>/dev/null
done
deb=$("$root/scripts/package.sh" --build-dir "$build" --out "$work" \
  --publisher-certificate "$work/publisher.pem" --publisher-key "$work/publisher.key") ||
  fail "package.sh failed"
[ -f "$deb" ] || fail "no package written"
case "$(basename "$deb")" in orvik-vpn_*_amd64.deb) ;; *) fail "unexpected name $deb" ;; esac
[ -n "$(signer_of "$work/update.run")" ] &&
  [ "$(signer_of "$work/update.run")" = "$(fingerprint "$work/publisher.pem")" ] ||
  fail "update.run is not signed by the publisher given"

# Without a publisher package.sh signs nothing: no update.run (not even one an earlier run left
# there), no publisher's certificate in the package, and it says why. A test publisher only when
# asked for with --test-publisher, and then update.run carries that publisher's signature.
mkdir -p "$work/unsigned" "$work/testsigned"
echo "an earlier run's update.run" >"$work/unsigned/update.run"
unsigned=$("$root/scripts/package.sh" --build-dir "$build" --out "$work/unsigned" --no-validate \
  2>"$work/unsigned.err") || fail "package.sh without a publisher failed: $(cat "$work/unsigned.err")"
[ -f "$unsigned" ] || fail "package.sh without a publisher wrote no package"
[ ! -e "$work/unsigned/update.run" ] || fail "package.sh without a publisher left an update.run"
grep -q "no update publisher given: update.run was not written" "$work/unsigned.err" ||
  fail "package.sh without a publisher did not say so: $(cat "$work/unsigned.err")"
! grep -q "test publisher in" "$work/unsigned.err" ||
  fail "package.sh without --test-publisher used the test publisher"
! dpkg-deb -c "$unsigned" | grep -q update-publisher.pem ||
  fail "a package without a publisher carries a publisher's certificate"
"$root/scripts/package.sh" --build-dir "$build" --out "$work/testsigned" --no-validate \
  --test-publisher >/dev/null 2>"$work/testsigned.err" ||
  fail "package.sh --test-publisher failed: $(cat "$work/testsigned.err")"
grep -q "signing update.run with the test publisher" "$work/testsigned.err" ||
  fail "package.sh --test-publisher did not name the test publisher"
[ "$(signer_of "$work/testsigned/update.run")" = "$(fingerprint "$build/update-publisher/certificate.pem")" ] ||
  fail "update.run of --test-publisher is not signed by the build folder's test publisher"
! "$root/scripts/package.sh" --build-dir "$build" --out "$work/testsigned" --no-validate \
  --test-publisher --publisher-certificate "$work/publisher.pem" \
  --publisher-key "$work/publisher.key" >/dev/null 2>&1 ||
  fail "package.sh took --test-publisher beside a publisher's certificate and key"

# What the package holds.
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for wanted in ./usr/bin/orvik-vpn ./usr/bin/orvik-vpn-cli ./usr/lib/orvik-vpn/liborvikvpn.so \
  ./usr/lib/orvik-vpn/sing-box ./usr/share/applications/orvik-vpn.desktop \
  ./usr/share/metainfo/vpn.orvik.client.metainfo.xml ./usr/share/doc/orvik-vpn/copyright \
  ./usr/share/doc/orvik-vpn/assets/LICENSES.md ./usr/share/orvik-vpn/update-publisher.pem \
  ./usr/share/polkit-1/actions/vpn.orvik.helper.policy; do
  grep -qx "$wanted" <<<"$contents" || fail "the package lacks $wanted"
done
for side in 16 24 32 48 64 128 256; do
  grep -qx "./usr/share/icons/hicolor/${side}x${side}/apps/orvik-vpn.png" <<<"$contents" ||
    fail "the package lacks the ${side}x${side} icon"
done
depends=$(dpkg-deb -f "$deb" Depends)
grep -q 'libqt6widgets6' <<<"$depends" || fail "Depends lacks the Qt libraries: $depends"

dpkg -i "$deb" >/dev/null || fail "dpkg -i failed"
installed_files=$(dpkg -L orvik-vpn)
getent group orvik-vpn >/dev/null || fail "the package made no group orvik-vpn"
# The first install enables the helper's socket (systemd need not run for that).
wants=/etc/systemd/system/sockets.target.wants/orvik-vpn-helper.socket
mask=/etc/systemd/system/orvik-vpn-helper.socket
[ -L "$wants" ] || fail "the first install did not enable orvik-vpn-helper.socket"
libdir_before=$(find /usr/lib/orvik-vpn -printf '%p %s %T@\n' | sort)

# An unprivileged user, started from its own home folder.
home="$work/home"
useradd --create-home --home-dir "$home" --shell /bin/sh --groups orvik-vpn "$user"
as_user() {
  runuser -u "$user" -- env -i HOME="$home" PATH=/usr/bin:/bin LANG=C.UTF-8 \
    QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$home/.runtime" \
    ASAN_OPTIONS="${ASAN_OPTIONS:-}" LSAN_OPTIONS="${LSAN_OPTIONS:-}" \
    UBSAN_OPTIONS="${UBSAN_OPTIONS:-}" sh -c "cd \"\$HOME\" && $1"
}
as_user 'mkdir -m 700 .runtime'
home_before=$(cd "$home" && find . -maxdepth 1 | sort)

as_user 'orvik-vpn-cli list' >"$work/list.out" 2>"$work/list.err" ||
  fail "the installed tool's list failed: $(cat "$work/list.err")"

# The installed window client comes up (its state asks the library to clean up) and is ended.
# In a session of its own, so that the whole of it can be ended by its process group.
setsid bash -c "$(declare -f as_user); user=$user home=$home; as_user 'exec orvik-vpn'" \
  >"$work/client.out" 2>&1 &
client=$!
state="$home/.local/state/orvik-vpn"
for _ in $(seq 1 300); do
  grep -qs CleanProxy "$state/lib_win/liborvikvpn.log" && break
  kill -0 "$client" 2>/dev/null || break
  sleep 0.1
done
grep -qs CleanProxy "$state/lib_win/liborvikvpn.log" ||
  fail "the installed client did not come up: $(cat "$work/client.out")"
kill -KILL -- "-$client" 2>/dev/null || true
wait "$client" 2>/dev/null || true
client=""

[ "$(stat -c %a "$state")" = 700 ] || fail "the state folder is not private"
[ "$(readlink "$state/lib_win/sing-box")" = /usr/lib/orvik-vpn/sing-box ] ||
  fail "the state folder does not link the installed engine"
home_after=$(cd "$home" && find . -maxdepth 1 | sort)
# The start folder is the user's home here: the user's own folders (XDG data, state, settings and
# cache, which libraries such as fontconfig may fill, and the documents folder of the log) are
# allowed, nothing else.
new_entries=$(comm -13 <(echo "$home_before") <(echo "$home_after") |
  grep -v -x -e ./.local -e ./Documents -e ./.config -e ./.cache || true)
[ -z "$new_entries" ] || fail "the start folder got new files: $new_entries"
[ ! -e "$home/.cache" ] || echo "the user's cache folder: $(cd "$home" && find .cache | head -20)"
[ "$(find /usr/lib/orvik-vpn -printf '%p %s %T@\n' | sort)" = "$libdir_before" ] ||
  fail "something was written into the install folder"

# The self-update. The next version, packaged from the same build (only its version differs).
version=$(dpkg-deb -f "$deb" Version)
next="${version%.*}.$((${version##*.} + 1))"
mkdir -p "$work/next"
"$root/scripts/package.sh" --build-dir "$build" --out "$work/next" --version "$next" --no-validate \
  --publisher-certificate "$work/publisher.pem" --publisher-key "$work/publisher.key" >/dev/null ||
  fail "package.sh failed for the next version"
signed="$work/next/update.run"
[ -f "$signed" ] || fail "package.sh wrote no update.run"
next_deb="$work/next/$(basename "$deb" | sed "s/_${version}_/_${next}_/")"
# The administrator disables the helper's socket; the update below must keep it so.
systemctl disable --no-reload orvik-vpn-helper.socket >/dev/null 2>&1 ||
  fail "systemctl disable failed"
[ ! -e "$wants" ] || fail "systemctl disable left $wants"
# The installed helper, in a network namespace of its own (it tidies routes when it starts).
unshare --net /usr/lib/orvik-vpn/orvik-vpn-helper --socket "$work/helper.sock" \
  2>"$work/helper.log" &
helper=$!
for _ in $(seq 1 100); do
  [ -S "$work/helper.sock" ] && break
  sleep 0.1
done
[ -S "$work/helper.sock" ] || fail "the helper did not start: $(cat "$work/helper.log")"
# Anyone may connect (the helper decides per connection who may ask).
[ "$(stat -c %a "$work/helper.sock")" = 666 ] ||
  fail "the helper's socket has mode $(stat -c %a "$work/helper.sock"), not 666"

# The copies handed over: the signed one, and the bad ones.
updates="$work/updates"
mkdir -m 755 "$updates"
cp "$signed" "$updates/good.run"
size=$(stat -c %s "$signed")
cp "$signed" "$updates/tampered.run"
printf 'X' | dd of="$updates/tampered.run" bs=1 seek=$((size / 2)) conv=notrunc status=none
head -c $((size - 100)) "$signed" >"$updates/truncated.run"
"$root/scripts/sign-installer.sh" "$next_deb" "$work/other.pem" "$work/other.key" \
  "$updates/foreign.run"
cp "$next_deb" "$updates/unsigned.run"
# The installed version's own update.run: signed, but not newer.
cp "$work/update.run" "$updates/same.run"
chmod 644 "$updates"/*

# One install request as a user: the file as an open descriptor, or (path) only its name.
install_as() {
  runuser -u "$1" -- timeout 600 python3 -c '
import json, os, socket, sys
path, how, file = sys.argv[1:4]
connection = socket.socket(socket.AF_UNIX)
connection.connect(path)
if how == "fd":
    socket.send_fds(connection, [b"{\"request\":\"install\"}\n"], [os.open(file, os.O_RDONLY)])
else:
    connection.sendall(json.dumps({"request": "install", "path": file}).encode() + b"\n")
answer = b""
while b"\n" not in answer:
    piece = connection.recv(4096)
    if not piece:
        break
    answer += piece
print(json.loads(answer.split(b"\n")[0])["result"] if answer else "(closed)")
' "$work/helper.sock" "$2" "$3"
}
installed_version() { dpkg-query -W -f='${Version}' orvik-vpn; }
refused() { # who how file words-of-the-refusal
  local said
  said=$(install_as "$1" "$2" "$updates/$3") || fail "the install request of $3 failed"
  grep -q "Error.*$4" <<<"$said" || fail "$3 handed over by $1 ($2): not refused with '$4': $said"
  [ "$(installed_version)" = "$version" ] || fail "$3 handed over by $1 installed something"
}
refused nobody fd good.run "may not use the Orvik VPN helper"
refused "$user" path good.run "an open file, not a path"
refused "$user" fd tampered.run "changed after it was signed"
refused "$user" fd truncated.run "not signed"
refused "$user" fd foreign.run "not signed by the publisher"
refused "$user" fd unsigned.run "not signed"
refused "$user" fd same.run "its version $version is not newer than the installed version $version"
said=$(install_as "$user" fd "$updates/good.run") || fail "the install request failed"
[ "$said" = success ] || fail "the signed update was not installed: $said $(cat "$work/helper.log")"
[ "$(installed_version)" = "$next" ] || fail "dpkg shows $(installed_version), not $next"
dpkg -s orvik-vpn | grep -qx "Version: $next" || fail "dpkg -s does not show $next"
kill -TERM "$helper"
wait "$helper" 2>/dev/null || true
helper=""
[ ! -e "$wants" ] || fail "the update enabled the socket that the administrator had disabled"
enabled=$(systemctl is-enabled orvik-vpn-helper.socket 2>/dev/null || true)
[ "$enabled" = disabled ] || fail "after the update the socket is $enabled, not disabled"

# Masked by the administrator, it stays masked across an upgrade (the same version again). That
# upgrade is no update of the helper's own, so a copy of update.run that an unfinished update
# left in the socket's folder is dropped rather than taken as one.
systemctl mask --no-reload orvik-vpn-helper.socket >/dev/null 2>&1 || fail "systemctl mask failed"
mkdir -p /run/orvik-vpn
echo "left by an update that never finished" >/run/orvik-vpn/update.run
dpkg -i "$next_deb" >/dev/null || fail "dpkg -i of the same version again failed"
[ "$(readlink "$mask")" = /dev/null ] || fail "the upgrade lifted the administrator's mask"
[ ! -e /run/orvik-vpn/update.run ] || fail "the upgrade kept a stale /run/orvik-vpn/update.run"
# Enabled again by the administrator, it stays enabled.
systemctl unmask --no-reload orvik-vpn-helper.socket >/dev/null 2>&1 || fail "systemctl unmask failed"
systemctl enable --no-reload orvik-vpn-helper.socket >/dev/null 2>&1 || fail "systemctl enable failed"
dpkg -i "$next_deb" >/dev/null || fail "dpkg -i of the same version again failed"
[ -L "$wants" ] && [ ! -e "$mask" ] || fail "the upgrade did not keep the socket enabled"

dpkg -r orvik-vpn >/dev/null || fail "dpkg -r failed"
left=""
while IFS= read -r path; do
  [ -e "$path" ] || continue
  [ -d "$path" ] && [ ! -L "$path" ] && continue # shared folders such as /usr/bin
  left+="$path "
done <<<"$installed_files"
[ -z "$left" ] || fail "dpkg -r left files behind: $left"
[ ! -e /usr/lib/orvik-vpn ] || fail "dpkg -r left /usr/lib/orvik-vpn"
[ ! -e /run/orvik-vpn ] || fail "dpkg -r left /run/orvik-vpn"
# A removal keeps the group (who was let in), as it keeps the socket's enabled state.
getent group orvik-vpn >/dev/null || fail "dpkg -r removed the group orvik-vpn"
[ -d "$state" ] || fail "the user's own files went with the package"
# Purged, not even dpkg's record of its removal scripts is left; the group and the socket's
# links go with it.
dpkg -P orvik-vpn >/dev/null || fail "dpkg -P failed"
! dpkg-query -W orvik-vpn >/dev/null 2>&1 || fail "dpkg still knows the package after its purge"
! getent group orvik-vpn >/dev/null || fail "dpkg -P left the group orvik-vpn"
[ ! -e "$wants" ] && [ ! -L "$wants" ] && [ ! -L "$mask" ] ||
  fail "dpkg -P left links of orvik-vpn-helper.socket in /etc/systemd/system"
echo "PASS: $(basename "$deb") built, validated, installed, used by $user, updated to $next" \
  "through the helper, the administrator's unit choices kept, removed and purged"
