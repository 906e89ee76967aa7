"""The end-to-end test environment: built inside fresh mount, network and PID namespaces (run.py
enters them), torn down on the way out.

What it sets up, in order: a veth pair with the platform's addresses, a test CA and one server
certificate for every test host name, /etc/hosts, /etc/resolv.conf and the system CA bundle
replaced by bind mounts, a private HOME and XDG dirs, Xvfb with openbox, a private session bus,
an unlocked gnome-keyring, and the test platform (with its control API).
"""

import fcntl
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))

PLATFORM_ADDR = "10.77.0.1"     # every test host name resolves here
PEER_ADDR = "10.77.0.2"         # the other end of the veth pair
UNTRUSTED_ADDR = "10.77.0.3"    # untrusted.velto.io: port 443 with a certificate nobody signed
CLOSED_ADDR = "10.77.0.4"       # closed.velto.io: a local address where nothing listens
UNREACHABLE_ADDR = "10.77.0.99"  # unreachable.velto.io: on the link, but no one answers

HOST_NAMES = [
    "app.velto.io", "kemo.velto.io", "velto.io", "www.velto.io", "other.velto.io",
    "two.levels.velto.io", "foreign.example", "www.foreign.example", "velto.io.foreign.example",
    "evil-velto.io", "evil.example",
]
SPECIAL_HOSTS = {"untrusted.velto.io": UNTRUSTED_ADDR, "closed.velto.io": CLOSED_ADDR,
                 "unreachable.velto.io": UNREACHABLE_ADDR}

CONTROL_PORT = 7070
DISPLAY_NUMBERS = range(200, 1000)  # above what xvfb-run (99 up) and desktops use
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
KEYRING_PASSWORD = "velto-test"


def load_platform_module():
    """tests/e2e/platform.py, loaded under a name that does not hide the standard library's
    "platform" module."""
    name = "velto_test_platform"
    if name not in sys.modules:
        import importlib.util
        spec = importlib.util.spec_from_file_location(name, os.path.join(HERE, "platform.py"))
        mod = importlib.util.module_from_spec(spec)
        sys.modules[name] = mod
        spec.loader.exec_module(mod)
    return sys.modules[name]


class EnvError(Exception):
    pass


def _run(cmd, **kw):
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)
    if r.returncode != 0:
        raise EnvError("%s failed (%d): %s" % (" ".join(cmd), r.returncode, r.stderr.strip()))
    return r.stdout


def _read_text(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def _kill_group(proc, grace=2.0):
    if proc is None or proc.poll() is not None:
        return
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait(5)


class Environment:
    """Use as a context manager inside the namespaces. Attributes after __enter__: tmp, home,
    env (the variables for children), display, platform, certs (paths), and the addresses."""

    def __init__(self, control=True):
        self.control = control
        self.procs = []
        self.platform = None
        self.control_server = None
        self.tmp = None
        self.env = {}
        self.mounted = []

    # ---- set-up steps -----------------------------------------------------------------------

    def _network(self):
        ip = shutil.which("ip") or "/usr/sbin/ip"
        _run([ip, "link", "set", "lo", "up"])
        _run([ip, "link", "add", "vt0", "type", "veth", "peer", "name", "vt1"])
        _run([ip, "addr", "add", PLATFORM_ADDR + "/24", "dev", "vt0"])
        _run([ip, "addr", "add", PEER_ADDR + "/24", "dev", "vt1"])
        for a in (UNTRUSTED_ADDR, CLOSED_ADDR):
            _run([ip, "addr", "add", a + "/32", "dev", "vt1"])
        _run([ip, "link", "set", "vt0", "up"])
        _run([ip, "link", "set", "vt1", "up"])
        # GLib's network monitor (and so WebKit's navigator.onLine) counts the network as up
        # only with a default route. Both ends are ours, so nothing can leave: addresses
        # outside the platform's fail after ~3 s with "no route to host".
        _run([ip, "route", "add", "default", "via", PEER_ADDR, "dev", "vt0"])

    def _certs(self):
        d = os.path.join(self.tmp, "certs")
        os.makedirs(d)
        names = HOST_NAMES + list(SPECIAL_HOSTS)
        san = ",".join(["DNS:" + n for n in names] + ["IP:" + PLATFORM_ADDR])
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]

        def ca(name, cn):
            _run(["openssl", "req", "-x509", *ec, "-keyout", f"{d}/{name}.key", "-out",
                  f"{d}/{name}.pem", "-days", "30", "-subj", "/O=Velto Tests/CN=" + cn,
                  "-addext", "basicConstraints=critical,CA:TRUE",
                  "-addext", "keyUsage=critical,keyCertSign,cRLSign"])

        def leaf(name, ca_name, alt_names=san, cn="app.velto.io"):
            ext = f"{d}/{name}.ext"
            with open(ext, "w") as f:
                f.write("basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                        "extendedKeyUsage=serverAuth\nsubjectAltName=" + alt_names + "\n")
            _run(["openssl", "req", "-new", *ec, "-keyout", f"{d}/{name}.key", "-out",
                  f"{d}/{name}.csr", "-subj", "/O=Velto Tests/CN=" + cn])
            _run(["openssl", "x509", "-req", "-in", f"{d}/{name}.csr", "-CA", f"{d}/{ca_name}.pem",
                  "-CAkey", f"{d}/{ca_name}.key", "-set_serial", str(int(time.time() * 1000)),
                  "-days", "30", "-extfile", ext, "-out", f"{d}/{name}.pem"])

        ca("ca", "Velto Test CA")
        ca("rogue-ca", "Velto Rogue CA (untrusted)")
        leaf("server", "ca")
        leaf("untrusted", "rogue-ca")
        # Signed by the trusted CA, but for a name that no test host has.
        leaf("other-name", "ca", "DNS:elsewhere.example", "elsewhere.example")
        self.certs = {"ca": f"{d}/ca.pem", "cert": f"{d}/server.pem", "key": f"{d}/server.key",
                      "untrusted_cert": f"{d}/untrusted.pem", "untrusted_key": f"{d}/untrusted.key",
                      "other_name_cert": f"{d}/other-name.pem", "other_name_key": f"{d}/other-name.key",
                      "bundle": f"{d}/ca-certificates.crt"}
        with open(SYSTEM_BUNDLE, "rb") as f:
            system = f.read()
        with open(self.certs["ca"], "rb") as f:
            test_ca = f.read()
        with open(self.certs["bundle"], "wb") as f:
            f.write(system.rstrip(b"\n") + b"\n" + test_ca)

    def _bind(self, src, dst):
        _run(["mount", "--bind", src, dst])
        self.mounted.append(dst)

    def _files(self):
        etc = os.path.join(self.tmp, "etc")
        os.makedirs(etc)
        with open(f"{etc}/hosts", "w") as f:
            f.write("127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n")
            f.write(PLATFORM_ADDR + " " + " ".join(HOST_NAMES) + "\n")
            for name, addr in SPECIAL_HOSTS.items():
                f.write(f"{addr} {name}\n")
        # No name server in the namespace: anything not in the hosts file fails at once.
        with open(f"{etc}/resolv.conf", "w") as f:
            f.write("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
        self._bind(f"{etc}/hosts", "/etc/hosts")
        self._bind(f"{etc}/resolv.conf", "/etc/resolv.conf")
        self._bind(self.certs["bundle"], SYSTEM_BUNDLE)

    def _dirs(self):
        self.home = os.path.join(self.tmp, "home")
        self.runtime = os.path.join(self.tmp, "runtime")
        for d in (self.home, self.runtime):
            os.makedirs(d, mode=0o700)
        x = {"XDG_DATA_HOME": ".local/share", "XDG_CACHE_HOME": ".cache",
             "XDG_CONFIG_HOME": ".config", "XDG_STATE_HOME": ".local/state"}
        # Nothing of the caller's desktop, locale or proxies leaks in: a proxy could not be
        # reached from the namespace anyway.
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("XDG_", "DBUS_", "GNOME_KEYRING", "WAYLAND", "SSH_AUTH", "LC_"))
               and k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy", "ftp_proxy")
               and k not in ("DISPLAY", "LANGUAGE", "SESSION_MANAGER", "VELTO_E2E_INSIDE",
                             "SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE")}
        for k, rel in x.items():
            env[k] = os.path.join(self.home, rel)
            os.makedirs(env[k], exist_ok=True)
        env.update({"HOME": self.home, "XDG_RUNTIME_DIR": self.runtime, "LANG": "C.UTF-8",
                    "GDK_BACKEND": "x11", "NO_AT_BRIDGE": "1", "GTK_A11Y": "none",
                    "TMPDIR": os.path.join(self.tmp, "tmp")})
        os.makedirs(env["TMPDIR"])
        # Sanitizer builds: leaks that system libraries leave at exit are not the test's.
        supp = "suppressions=" + os.path.join(HERE, "lsan.supp")
        if "suppressions=" not in env.get("LSAN_OPTIONS", ""):
            env["LSAN_OPTIONS"] = ":".join(x for x in (env.get("LSAN_OPTIONS"), supp) if x)
        self.env = env

    def _spawn(self, cmd, **kw):
        p = subprocess.Popen(cmd, env=self.env, start_new_session=True, **kw)
        self.procs.append(p)
        return p

    def _wait_for(self, what, check, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if check():
                return
            time.sleep(0.05)
        raise EnvError("timed out waiting for " + what)

    def _xvfb(self):
        # Xvfb's own search for a free display (-displayfd alone) trusts the pid written in
        # /tmp/.X<n>-lock, which means nothing across PID namespaces: parallel runs took the
        # same display and broke each other's keymap files. Runs claim a number with flock
        # instead (released even when a run is killed) and skip numbers whose X lock file
        # exists (another X server, or one left by a killed run).
        numbers = list(DISPLAY_NUMBERS)
        first = random.randrange(len(numbers))
        for n in numbers[first:] + numbers[:first]:
            fd = os.open("/tmp/.velto-e2e-X%d.flock" % n, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                os.close(fd)
                continue
            if os.path.exists("/tmp/.X%d-lock" % n) or self._start_xvfb(n) is None:
                os.close(fd)
                continue
            self.display_claim = fd
            self.display = ":%d" % n
            self.env["DISPLAY"] = self.display
            return
        raise EnvError("no free X display in %d..%d: %s" % (
            numbers[0], numbers[-1], _read_text(os.path.join(self.tmp, "xvfb.log"))))

    def _start_xvfb(self, n):
        r, w = os.pipe()
        p = self._spawn(["Xvfb", ":%d" % n, "-displayfd", str(w), "-screen", "0", "1600x1200x24",
                         "-nolisten", "tcp", "-noreset", "+extension", "RANDR"], pass_fds=(w,),
                        stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.tmp, "xvfb.log"), "a"))
        os.close(w)
        data = b""
        deadline = time.monotonic() + 30
        while not data.endswith(b"\n") and time.monotonic() < deadline:
            chunk = os.read(r, 64)  # ends at EOF when Xvfb gives up
            if not chunk:
                break
            data += chunk
        os.close(r)
        if data.strip() != str(n).encode():
            _kill_group(p)
            self.procs.remove(p)
            return None
        return p

    def _openbox(self):
        self._spawn(["openbox", "--sm-disable"], stdout=subprocess.DEVNULL,
                    stderr=open(os.path.join(self.tmp, "openbox.log"), "w"))

        def ready():
            r = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=self.env,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            return "window id" in r.stdout
        self._wait_for("openbox", ready)

    def _dbus(self):
        addr = "unix:path=" + os.path.join(self.runtime, "bus")
        p = self._spawn(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                         "--address=" + addr, "--print-address=1"], stdout=subprocess.PIPE,
                        stderr=open(os.path.join(self.tmp, "dbus.log"), "w"), text=True)
        line = p.stdout.readline().strip()
        if not line:
            raise EnvError("dbus-daemon did not start")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = line

    def _bare_bus(self):
        # A second session bus that activates nothing: no secret service answers there, which
        # is what a desktop without a keyring looks like.
        conf = os.path.join(self.tmp, "bare-bus.conf")
        path = os.path.join(self.runtime, "bare-bus")
        with open(conf, "w") as f:
            f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"'
                    ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
                    "<busconfig><type>session</type><listen>unix:path=%s</listen>"
                    "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
                    "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                    "</busconfig>\n" % path)
        p = self._spawn(["dbus-daemon", "--config-file=" + conf, "--nofork", "--nopidfile",
                         "--print-address=1"], stdout=subprocess.PIPE,
                        stderr=open(os.path.join(self.tmp, "bare-bus.log"), "w"), text=True)
        line = p.stdout.readline().strip()
        if not line:
            raise EnvError("second dbus-daemon did not start")
        self.env["VELTO_TEST_BARE_BUS_ADDRESS"] = line

    def _keyring(self):
        # --unlock with the password on standard input creates the "login" keyring (the
        # default collection) when it does not exist yet and unlocks it; --foreground keeps the
        # daemon our child so it goes with the environment.
        log = open(os.path.join(self.tmp, "keyring.log"), "a")
        self.keyring_proc = self._spawn(["gnome-keyring-daemon", "--foreground", "--unlock",
                         "--components=secrets"], stdin=subprocess.PIPE, stdout=log, stderr=log)
        self.keyring_proc.stdin.write(KEYRING_PASSWORD.encode())
        self.keyring_proc.stdin.close()

        def ready():
            r = subprocess.run(["dbus-send", "--session", "--print-reply",
                                "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"],
                               env=self.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            return "boolean true" in r.stdout
        self._wait_for("gnome-keyring", ready)
        # Make sure the default alias points at an unlocked collection: a store and a lookup.
        probe = subprocess.run(["secret-tool", "store", "--label=velto harness probe",
                                "velto-harness", "probe"], input="ok", env=self.env, text=True,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=20)
        if probe.returncode != 0:
            raise EnvError("keyring store failed: " + probe.stderr)
        subprocess.run(["secret-tool", "clear", "velto-harness", "probe"], env=self.env, timeout=20)

    def stop_keyring(self):
        """Ends the keyring daemon (its data stays on disk). Note that the session bus would
        start a new, locked one on the next call to the secret service."""
        p = getattr(self, "keyring_proc", None)
        if p is not None:
            _kill_group(p)
            self.procs.remove(p)
            self.keyring_proc = None

    def restart_keyring(self):
        """A fresh keyring daemon with the login keyring unlocked again."""
        self.stop_keyring()
        self._keyring()

    def _platform(self):
        mod = load_platform_module()
        self.platform_module = mod
        self.platform = mod.Platform(PLATFORM_ADDR, self.certs, untrusted_addr=UNTRUSTED_ADDR)
        self.platform.start()
        if self.control:
            self.control_server = mod.ControlServer(self.platform, ("127.0.0.1", CONTROL_PORT))
            self.control_server.start()
        self.env.update({
            "VELTO_TEST_CONTROL_URL": "http://127.0.0.1:%d" % CONTROL_PORT,
            "VELTO_TEST_CONTROL_PORT": str(CONTROL_PORT),
            "VELTO_TEST_PLATFORM_ADDR": PLATFORM_ADDR,
            "VELTO_TEST_HTTPS_PORT": str(self.platform.https_port),
            "VELTO_TEST_ALT_HTTPS_PORT": str(self.platform.alt_https_port),
            "VELTO_TEST_HTTP_PORT": str(self.platform.http_port),
            "VELTO_TEST_UNTRUSTED_PORT": str(self.platform.untrusted_port),
            "VELTO_TEST_UNTRUSTED_HOST": "untrusted.velto.io",
            "VELTO_TEST_CLOSED_HOST": "closed.velto.io",
            "VELTO_TEST_CLOSED_PORT": "9",
            "VELTO_TEST_UNREACHABLE_HOST": "unreachable.velto.io",
            "VELTO_TEST_CA_FILE": self.certs["ca"],
            "VELTO_TEST_TMP": self.tmp,
            "VELTO_E2E": "1",
        })

    # ---- context manager --------------------------------------------------------------------

    def __enter__(self):
        if os.getuid() != 0:
            raise EnvError("the end-to-end environment needs root (namespaces, bind mounts)")
        base = os.environ.get("VELTO_E2E_TMP") or tempfile.gettempdir()
        self.tmp = tempfile.mkdtemp(prefix="velto-e2e-", dir=base)
        os.chmod(self.tmp, 0o755)
        try:
            self._network()
            self._certs()
            self._files()
            self._dirs()
            self._xvfb()
            self._openbox()
            self._dbus()
            self._bare_bus()
            self._keyring()
            self._platform()
        except BaseException:
            self.close(keep=True)
            raise
        return self

    def close(self, keep=False):
        if self.control_server:
            self.control_server.stop()
            self.control_server = None
        if self.platform:
            self.platform.stop()
        for p in reversed(self.procs):
            _kill_group(p)
        self.procs = []
        if getattr(self, "display_claim", None) is not None:
            os.close(self.display_claim)
            self.display_claim = None
        for m in reversed(self.mounted):
            subprocess.run(["umount", "-l", m], stderr=subprocess.DEVNULL)
        self.mounted = []
        if self.tmp and not keep and os.environ.get("VELTO_E2E_KEEP") != "1":
            shutil.rmtree(self.tmp, ignore_errors=True)
        elif self.tmp:
            print("e2e: kept " + self.tmp, file=sys.stderr)

    def __exit__(self, exc_type, exc, tb):
        self.close(keep=exc_type is not None and exc_type is not SystemExit)
        return False
