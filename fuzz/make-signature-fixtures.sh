#!/usr/bin/env bash
# Makes the signature targets' fixtures: a throw-away publisher key (its public keyring in
# fixtures/publisher.gpg) and one signed .deb and one signed AppImage as their seeds. The key
# is thrown away, so the fixtures are made once and kept; run again only to renew them.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'gpgconf --homedir "$work/gnupg" --kill all 2>/dev/null || true; rm -rf "$work"' EXIT
export GNUPGHOME=$work/gnupg
mkdir -m 700 "$GNUPGHOME"
gpg --batch --quiet --pinentry-mode loopback --passphrase '' \
    --quick-gen-key 'fuzz publisher <fuzz@example.invalid>' ed25519 sign never 2>/dev/null
fpr=$(gpg --batch --with-colons --list-secret-keys | awk -F: '/^fpr/{print $10; exit}')
mkdir -p "$here/fixtures" "$here/corpus/signature_deb" "$here/corpus/signature_appimage"
gpg --batch --export "$fpr" > "$here/fixtures/publisher.gpg"

# .deb: a real package of dpkg-deb (xz members), signed the debsigs way: _gpgorigin signs
# debian-binary, control.tar.xz and data.tar.xz joined.
mkdir -p "$work/deb/root/DEBIAN" "$work/deb/root/usr/share/velto" && cd "$work/deb"
printf 'Package: velto-fuzz\nVersion: 1.0\nArchitecture: all\nMaintainer: Fuzz <fuzz@example.invalid>\nDescription: fuzz seed\n' \
  > root/DEBIAN/control
head -c 300 /dev/zero | tr '\0' x > root/usr/share/velto/payload
dpkg-deb --root-owner-group -Zxz --build root pkg.deb >/dev/null
ar x pkg.deb
cat debian-binary control.tar.xz data.tar.xz | gpg --batch --quiet --local-user "$fpr" --detach-sign -o _gpgorigin
rm -f "$here/corpus/signature_deb/signed.deb"
ar rcD "$here/corpus/signature_deb/signed.deb" debian-binary control.tar.xz data.tar.xz _gpgorigin

# AppImage, the AppImage way: a small ELF with ".sha256_sig" and ".sig_key"; the signature is
# over the hex SHA-256 of the file with both sections zero.
cd "$work"
printf 'int main(void){return 0;}\n' > p.c
cc -Os -s -nostartfiles -static -Wl,-e,main -o p p.c 2>/dev/null || cc -Os -s -o p p.c
head -c 1024 /dev/zero > sig0
head -c 64 /dev/zero > key0
objcopy --add-section .sha256_sig=sig0 --add-section .sig_key=key0 p app
sha256sum app | cut -c1-64 | tr -d '\n' > digest
gpg --batch --yes --quiet --armor --local-user "$fpr" --detach-sign -o digest.asc digest
{ cat digest.asc; head -c $((1024 - $(stat -c %s digest.asc))) /dev/zero; } > sig1
objcopy --update-section .sha256_sig=sig1 app
cp app "$here/corpus/signature_appimage/signed.AppImage"
ls -l "$here/fixtures" "$here/corpus/signature_deb" "$here/corpus/signature_appimage"
