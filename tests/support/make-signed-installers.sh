#!/usr/bin/env bash
# make-signed-installers.sh PROBE.exe OUTDIR: Authenticode test fixtures made from PROBE.exe and
# from an empty MSI package with a throw-away root: good.exe/.msi (signed by "Velto"),
# other.exe/.msi (signed by "Someone Else"), stranger.exe/.msi (signed by a "Velto" of a root
# that nobody trusts), tampered.exe (good.exe with a changed byte of code), unsigned.exe/.msi,
# and root.der to trust.
set -euo pipefail
probe=$1 out=$2
rm -rf "$out" && mkdir -p "$out" && cd "$out"
quiet() { "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; "$@"; exit 1; }; }
cat > leaf.cnf <<'CNF'
[leaf]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
CNF
for root in root stranger-root; do
  quiet openssl req -x509 -newkey rsa:2048 -nodes -keyout $root.key -out $root.pem -days 3650 \
    -subj "/CN=Velto Test Code Signing $root" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign"
done
openssl x509 -in root.pem -outform DER -out root.der
quiet msibuild unsigned.msi -s "Velto test installer" "Velto" "x64;1033" "{6F1D3C2A-7B55-4E0B-9A51-3C4B2D1E0F00}"
for who in "Velto:good:root" "Someone Else:other:root" "Velto:stranger:stranger-root"; do
  IFS=: read -r cn name root <<<"$who"
  quiet openssl req -newkey rsa:2048 -nodes -keyout "$name.key" -out "$name.csr" -subj "/CN=$cn"
  quiet openssl x509 -req -in "$name.csr" -CA $root.pem -CAkey $root.key -CAcreateserial -days 3650 \
    -extfile leaf.cnf -extensions leaf -out "$name.pem"
  cat "$name.pem" $root.pem > "$name-chain.pem"
  quiet osslsigncode sign -certs "$name-chain.pem" -key "$name.key" -h sha256 -n "Velto test installer" \
    -in "$probe" -out "$name.exe"
  quiet osslsigncode sign -certs "$name-chain.pem" -key "$name.key" -h sha256 -n "Velto test installer" \
    -in unsigned.msi -out "$name.msi"
done
cp "$probe" unsigned.exe
cp good.exe tampered.exe
# A byte well inside the first section (the code), which the signed digest covers.
at=$((0x480))
byte=$(od -An -tu1 -j "$at" -N1 good.exe)
printf "\\x$(printf %02x $((byte ^ 0xff)))" | dd of=tampered.exe bs=1 seek="$at" conv=notrunc status=none
rm -f ./*.key ./*.csr ./*.srl leaf.cnf
