#!/usr/bin/env bash
# Signs a Linux installer for the client's self-update: appends a detached CMS signature made
# with the publisher's certificate and key, its length (8 bytes, big-endian) and "ORVIKSIG".
# Usage: scripts/sign-installer.sh INSTALLER CERTIFICATE.pem KEY.pem OUTPUT
set -euo pipefail
if [ $# -ne 4 ]; then
  echo "usage: $0 INSTALLER CERTIFICATE.pem KEY.pem OUTPUT" >&2
  exit 2
fi
input=$1 certificate=$2 key=$3 output=$4
signature=$(mktemp)
trap 'rm -f "$signature"' EXIT
openssl cms -sign -binary -nosmimecap -outform DER -md sha256 \
  -signer "$certificate" -inkey "$key" -in "$input" -out "$signature"
size=$(stat -c %s "$signature")
{
  cat "$input" "$signature"
  hex=$(printf '%016x' "$size")
  for ((i = 0; i < 16; i += 2)); do printf "\\x${hex:i:2}"; done
  printf 'ORVIKSIG'
} >"$output.tmp"
mv "$output.tmp" "$output"
