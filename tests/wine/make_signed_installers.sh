#!/usr/bin/env bash
# Makes the signed test installers for the Windows test under Wine: a test publisher authority,
# a publisher certificate and a revoked one (both with the revocation list at
# http://127.0.0.1:PORT/ca.crl), one of an authority nobody trusts, the stand-in installer signed
# with each (osslsigncode), one signed file changed afterwards, the list itself and the
# certificates' SHA-256 thumbprints.
# Usage: make_signed_installers.sh DIR PORT UNSIGNED_EXE
set -euo pipefail
dir=$1 port=$2 exe=$3
cd "$dir"
mkdir -p crl
cat > ca.cnf <<CNF
[ca]
default_ca = test
[test]
database = index.txt
default_md = sha256
default_crl_days = 30
crlnumber = crlnumber
[leaf]
basicConstraints = CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
crlDistributionPoints = URI:http://127.0.0.1:$port/ca.crl
[root]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
CNF
: > index.txt
echo 01 > crlnumber
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 \
  -subj "/CN=Orvik Test Publisher CA" -extensions root -config ca.cnf 2>/dev/null
for name in publisher revoked; do
  openssl req -newkey rsa:2048 -nodes -keyout $name.key -out $name.csr -subj "/CN=Orvik Test $name" 2>/dev/null
  openssl x509 -req -in $name.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 \
    -extfile ca.cnf -extensions leaf -out $name.pem 2>/dev/null
  osslsigncode sign -certs $name.pem -key $name.key -n "Orvik update" -in "$exe" -out signed-$name.exe >/dev/null
done
# A publisher whose authority the system does not trust.
openssl req -x509 -newkey rsa:2048 -nodes -keyout stranger-ca.key -out stranger-ca.pem -days 30 \
  -subj "/CN=Orvik Test Stranger CA" -extensions root -config ca.cnf 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout stranger.key -out stranger.csr -subj "/CN=Orvik Test stranger" 2>/dev/null
openssl x509 -req -in stranger.csr -CA stranger-ca.pem -CAkey stranger-ca.key -CAcreateserial \
  -days 30 -extfile ca.cnf -extensions leaf -out stranger.pem 2>/dev/null
osslsigncode sign -certs stranger.pem -key stranger.key -n "Orvik update" -in "$exe" \
  -out signed-stranger.exe >/dev/null
openssl ca -config ca.cnf -cert ca.pem -keyfile ca.key -revoke revoked.pem 2>/dev/null
openssl ca -config ca.cnf -cert ca.pem -keyfile ca.key -gencrl -out crl/ca.pem.crl 2>/dev/null
openssl crl -in crl/ca.pem.crl -outform DER -out crl/ca.crl
openssl x509 -in ca.pem -outform DER -out publisher-ca.der
for name in publisher revoked stranger; do
  openssl x509 -in $name.pem -outform DER | sha256sum | cut -d' ' -f1 >$name.sha256
done
# The publisher's file with one byte of its code changed after signing.
cp signed-publisher.exe signed-tampered.exe
printf '\x90' | dd of=signed-tampered.exe bs=1 seek=1100 conv=notrunc 2>/dev/null
