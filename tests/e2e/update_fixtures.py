"""Installers signed at test time with throw-away OpenPGP keys, and the trusted keyring placed at
the path the build's settings name (inside the test's own mount namespace only)."""

import hashlib
import os
import re
import shutil
import struct
import subprocess
import tempfile

import harness

DEFAULT_KEYRING = "/usr/share/keyrings/velto-update-publisher.gpg"


def configured_keyring():
    try:
        with open(os.path.join(harness.binary_dir(), "CMakeCache.txt")) as f:
            for line in f:
                m = re.match(r"VELTO_UPDATE_KEYRING:[A-Z]+=(.*)$", line.rstrip("\n"))
                if m and m.group(1):
                    return m.group(1)
    except OSError:
        pass
    return DEFAULT_KEYRING


def run(*cmd, **kw):
    return subprocess.run(list(cmd), check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)


def ar_archive(members):
    """An ar archive of (name, bytes) members, as dpkg-deb writes one."""
    out = b"!<arch>\n"
    for name, data in members:
        out += b"%-16s%-12s%-6s%-6s%-8s%-10d`\n" % (name.encode(), b"0", b"0", b"0", b"100644", len(data))
        out += data + (b"\n" if len(data) % 2 else b"")
    return out


def elf_sections(data):
    """{name: header offset} of a little-endian ELF64 file's sections."""
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shnum, shstrndx = struct.unpack_from("<HH", data, 0x3c)
    names, = struct.unpack_from("<Q", data, shoff + shstrndx * 64 + 0x18)
    out = {}
    for i in range(shnum):
        at = shoff + i * 64
        n, = struct.unpack_from("<I", data, at)
        out[data[names + n:data.index(b"\0", names + n)].decode()] = at
    return out


def sig_key_in_entry_zero(data):
    """The signed AppImage with section-header entry 0 turned into a second ".sig_key" over
    itself: entry 0 is zero, so the digest with it zeroed is the one that was signed."""
    data = bytearray(data)
    shoff, = struct.unpack_from("<Q", data, 0x28)
    key = elf_sections(bytes(data))[".sig_key"]
    struct.pack_into("<IIQQQQ", data, shoff, struct.unpack_from("<I", data, key)[0], 1, 0, 0, shoff, 64)
    return bytes(data)


class Publisher:
    """Two keys, "trusted" and "other"; the trusted one goes into the configured keyring."""

    def __init__(self):
        if os.environ.get("VELTO_E2E") != "1":
            raise RuntimeError("mounts over the keyring folder: only inside the test environment")
        self.dir = tempfile.mkdtemp(prefix="velto-pub-", dir=harness.env_tmp())
        self.home = os.path.join(self.dir, "gnupg")
        os.mkdir(self.home, 0o700)
        self.env = dict(os.environ, GNUPGHOME=self.home)
        for who in ("trusted", "other"):
            run("gpg", "--batch", "--quiet", "--pinentry-mode", "loopback", "--passphrase", "",
                "--quick-gen-key", "%s <%s@example.invalid>" % (who, who), "ed25519", "sign", "never",
                env=self.env)
        out = run("gpg", "--batch", "--with-colons", "--list-secret-keys", env=self.env).stdout.decode()
        self.trusted, self.other = [l.split(":")[9] for l in out.splitlines() if l.startswith("fpr:")][:2]
        self.keyring = configured_keyring()
        self.mounted = os.path.dirname(self.keyring)
        os.makedirs(self.mounted, exist_ok=True)
        run("mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", self.mounted)
        with open(self.keyring, "wb") as f:
            f.write(run("gpg", "--batch", "--export", self.trusted, env=self.env).stdout)

    def close(self):
        subprocess.run(["umount", self.mounted], stderr=subprocess.DEVNULL)
        subprocess.run(["gpgconf", "--homedir", self.home, "--kill", "all"], stderr=subprocess.DEVNULL)
        shutil.rmtree(self.dir, ignore_errors=True)

    def _sign(self, data_path, fpr, armor, textmode=False):
        out = data_path + ".sig"
        run("gpg", "--batch", "--yes", "--quiet", "--local-user", fpr, *(["--armor"] if armor else []),
            *(["--textmode"] if textmode else []), "--detach-sign", "-o", out, data_path, env=self.env)
        with open(out, "rb") as f:
            return f.read()

    def appimage(self, name, mark_env="VELTO_TEST_MARK", sign_with=None):
        """A program that writes "started" to $VELTO_TEST_MARK, with the AppImage signature
        sections; signed the AppImage way when `sign_with` names a key."""
        d = tempfile.mkdtemp(dir=self.dir)
        src = os.path.join(d, "mark.c")
        with open(src, "w") as f:
            f.write('#include <stdio.h>\n#include <stdlib.h>\nint main(void){FILE*f=fopen(getenv("%s"),"w");'
                    'if(!f)return 1;fputs("started",f);fclose(f);return 0;}\n' % mark_env)
        run("cc", "-o", os.path.join(d, "mark"), src)
        for sec, size in (("sig0", 1024), ("key0", 8192)):
            with open(os.path.join(d, sec), "wb") as f:
                f.write(b"\0" * size)
        path = os.path.join(d, name)
        run("objcopy", "--add-section", ".sha256_sig=" + os.path.join(d, "sig0"),
            "--add-section", ".sig_key=" + os.path.join(d, "key0"), os.path.join(d, "mark"), path)
        if sign_with:
            with open(path, "rb") as f:
                digest = hashlib.sha256(f.read()).hexdigest()  # both sections are still zero
            with open(os.path.join(d, "digest"), "w") as f:
                f.write(digest)
            sig = self._sign(os.path.join(d, "digest"), sign_with, armor=True)
            with open(os.path.join(d, "sig1"), "wb") as f:
                f.write(sig + b"\0" * (1024 - len(sig)))
            run("objcopy", "--update-section", ".sha256_sig=" + os.path.join(d, "sig1"), path)
        with open(path, "rb") as f:
            return f.read()

    def appimage_key_over(self, section, sign_with):
        """The AppImage stand-in with ".sig_key" declared over the bytes of `section` and signed
        as such: the digest of the file with both signature sections' ranges zero."""
        data = bytearray(self.appimage("k"))
        at = elf_sections(bytes(data))
        target_offset, target_size = struct.unpack_from("<QQ", data, at[section] + 0x18)
        struct.pack_into("<QQ", data, at[".sig_key"] + 0x18, target_offset, target_size)
        sig_offset, sig_size = struct.unpack_from("<QQ", data, at[".sha256_sig"] + 0x18)
        zeroed = bytearray(data)
        for offset, size in ((sig_offset, sig_size), (target_offset, target_size)):
            zeroed[offset:offset + size] = b"\0" * size
        d = tempfile.mkdtemp(dir=self.dir)
        with open(os.path.join(d, "digest"), "w") as f:
            f.write(hashlib.sha256(bytes(zeroed)).hexdigest())
        sig = self._sign(os.path.join(d, "digest"), sign_with, armor=True)
        data[sig_offset:sig_offset + len(sig)] = sig
        return bytes(data)

    def deb(self, sign_with=None, craft=None, textmode=False):
        """A real package of dpkg-deb (xz members), signed the debsigs way when `sign_with` names
        a key (in text mode with `textmode`); `craft` may then change its list of [name, bytes]
        members."""
        d = tempfile.mkdtemp(dir=self.dir)
        root = os.path.join(d, "root")
        os.makedirs(os.path.join(root, "DEBIAN"))
        os.makedirs(os.path.join(root, "usr", "share", "velto"))
        with open(os.path.join(root, "DEBIAN", "control"), "w") as f:
            f.write("Package: velto-test\nVersion: 2.0\nArchitecture: all\n"
                    "Maintainer: Velto <v@example.invalid>\nDescription: test package\n")
        with open(os.path.join(root, "usr", "share", "velto", "payload"), "wb") as f:
            f.write(os.urandom(5000))
        run("dpkg-deb", "--root-owner-group", "-Zxz", "--build", root, os.path.join(d, "pkg.deb"))
        names = run("ar", "t", "pkg.deb", cwd=d).stdout.decode().split()
        run("ar", "x", "pkg.deb", cwd=d)
        members = []
        for n in names:
            with open(os.path.join(d, n), "rb") as f:
                members.append([n, f.read()])
        if sign_with:
            with open(os.path.join(d, "combined"), "wb") as f:
                f.write(b"".join(m[1] for m in members))
            members.append(["_gpgorigin", self._sign(os.path.join(d, "combined"), sign_with, armor=False,
                                                      textmode=textmode)])
        if craft:
            craft(members)
        return ar_archive(members)
