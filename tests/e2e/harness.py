"""Helpers for end-to-end tests that run inside the test environment (run.py sets it up).

    import harness
    class T(harness.TestCase):
        def test_x(self):
            shell = harness.start_shell()
            page = self.platform.wait_page(lambda r: r["url"].startswith(harness.PANEL_URL))
            ...

See README.md for the whole picture.
"""

import json
import os
import re
import signal
import subprocess
import sys
import time
import unittest

import environment

_tp = environment.load_platform_module()
PlatformError = _tp.PlatformError
probe_page = _tp.probe_page

HERE = os.path.dirname(os.path.abspath(__file__))

ENV = None  # the running environment.Environment, set by run.py
_procs = []


# ---- where things are ---------------------------------------------------------------------------

def source_dir():
    return os.environ.get("VELTO_SOURCE_DIR") or os.path.dirname(os.path.dirname(HERE))


def binary_dir():
    return os.environ.get("VELTO_BINARY_DIR") or os.path.join(source_dir(), "build")


def _cache_settings():
    out = {"VELTO_PANEL_HOST": "app.velto.io", "VELTO_PLATFORM_DOMAIN": "velto.io",
           "VELTO_SECOND_HOST": "kemo.velto.io"}
    try:
        with open(os.path.join(binary_dir(), "CMakeCache.txt")) as f:
            for line in f:
                m = re.match(r"(VELTO_[A-Z_]+):[A-Z]+=(.*)$", line.rstrip("\n"))
                if m and m.group(1) in out:
                    out[m.group(1)] = m.group(2)
    except OSError:
        pass
    return out


SETTINGS = _cache_settings()
PANEL_HOST = SETTINGS["VELTO_PANEL_HOST"]
PLATFORM_DOMAIN = SETTINGS["VELTO_PLATFORM_DOMAIN"]
SECOND_HOST = SETTINGS["VELTO_SECOND_HOST"]
PLATFORM_ORIGIN = "https://" + PANEL_HOST
PANEL_PATH = "/app/mirel-desk"
PANEL_QUERY = "standalone=1&sv=1.0.0.4"
PANEL_URL = PLATFORM_ORIGIN + PANEL_PATH + "?" + PANEL_QUERY
SIGNIN_SERVICE = ".".join(reversed(PLATFORM_DOMAIN.split("."))) + ".desktop.signin"


def shell_binary():
    return os.path.join(binary_dir(), "src", "main", "velto-mirel-desk")


def bare_webview_binary():
    return os.path.join(binary_dir(), "bench", "bare_webview")


def env():
    if ENV is None:
        raise RuntimeError("not inside the test environment: run this test through tests/e2e/run.py")
    return ENV


def platform():
    return env().platform


def wait_report(pred=None, timeout=20, after=0):
    """platform().wait_report: the first page report matching `pred` (see platform.py)."""
    return platform().wait_report(pred, timeout=timeout, after=after)


def wait_page(pred=None, timeout=30, after=0):
    """platform().wait_page: the "load" report of a probe page matching `pred`."""
    return platform().wait_page(pred, timeout=timeout, after=after)


def child_env(extra=None, drop=()):
    """The environment for a child process: the test environment's variables, `extra` over
    them, without the names in `drop`."""
    e = dict(env().env)
    e["PATH"] = stub_dir() + os.pathsep + e.get("PATH", os.defpath)
    for k in drop:
        e.pop(k, None)
    for k, v in (extra or {}).items():
        if v is None:
            e.pop(k, None)
        else:
            e[k] = str(v)
    return e


def artifacts_dir():
    d = os.environ.get("VELTO_E2E_ARTIFACTS") or os.path.join(binary_dir(), "e2e-artifacts")
    os.makedirs(d, exist_ok=True)
    return d


# ---- waiting ------------------------------------------------------------------------------------

def wait_for(check, timeout=10, interval=0.1, what="condition"):
    """Calls `check` until it returns something true; returns that. Raises TimeoutError."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        try:
            last = check()
        except Exception as e:  # a check that fails now may pass later (window not mapped yet)
            last = e
        else:
            if last:
                return last
        if time.monotonic() >= deadline:
            raise TimeoutError("timed out after %gs waiting for %s (last: %r)" % (timeout, what, last))
        time.sleep(interval)


# ---- processes ----------------------------------------------------------------------------------

class Proc:
    """A child process in its own process group; its standard output and error go to files
    (read them any time with .stdout / .stderr)."""

    def __init__(self, cmd, env=None, cwd=None, name=None, stdin=None):
        self.cmd = list(cmd)
        self.name = name or os.path.basename(self.cmd[0])
        logs = os.path.join(env_tmp(), "logs")
        os.makedirs(logs, exist_ok=True)
        stamp = "%s-%d-%d" % (self.name, os.getpid(), len(_procs))
        self.out_path = os.path.join(logs, stamp + ".out")
        self.err_path = os.path.join(logs, stamp + ".err")
        self._out = open(self.out_path, "wb")
        self._err = open(self.err_path, "wb")
        self.popen = subprocess.Popen(self.cmd, env=env if env is not None else child_env(), cwd=cwd,
                                      stdout=self._out, stderr=self._err,
                                      stdin=subprocess.PIPE if stdin is not None else subprocess.DEVNULL,
                                      start_new_session=True)
        if stdin is not None:
            self.popen.stdin.write(stdin.encode() if isinstance(stdin, str) else stdin)
            self.popen.stdin.close()
        self.pid = self.popen.pid
        _procs.append(self)

    @property
    def stdout(self):
        return _read(self.out_path)

    @property
    def stderr(self):
        return _read(self.err_path)

    def alive(self):
        return self.popen.poll() is None

    @property
    def returncode(self):
        return self.popen.poll()

    def wait(self, timeout=30):
        """Waits for the exit; returns the status (negative: killed by that signal)."""
        try:
            return self.popen.wait(timeout)
        except subprocess.TimeoutExpired:
            raise TimeoutError("%s still running after %gs; stderr:\n%s" % (
                self.name, timeout, self.stderr[-4000:])) from None

    def wait_output(self, pattern, timeout=20, stream="stderr"):
        """Waits until `pattern` (a regex) appears in stdout or stderr; returns the match."""
        rx = re.compile(pattern)
        return wait_for(lambda: rx.search(getattr(self, stream)), timeout,
                        what="%r in %s of %s" % (pattern, stream, self.name))

    def signal(self, sig):
        try:
            os.killpg(self.pid, sig)
        except ProcessLookupError:
            pass

    def stop(self, grace=3):
        """SIGTERM to the process group, SIGKILL after `grace` seconds; returns the status."""
        if self.alive():
            self.signal(signal.SIGTERM)
            try:
                self.popen.wait(grace)
            except subprocess.TimeoutExpired:
                self.signal(signal.SIGKILL)
        else:
            # The leader is gone; its children (web processes) may not be.
            self.signal(signal.SIGKILL)
        rc = self.popen.wait(10)
        for f in (self._out, self._err):
            f.close()
        return rc

    def windows(self, **kw):
        return windows(pid=self.pid, **kw)

    def window(self, timeout=30, **kw):
        """The first visible top-level window of this process (waits for it)."""
        return wait_window(pid=self.pid, timeout=timeout, **kw)


def _read(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except OSError:
        return ""


def descendants(pid):
    """Pids of every process below `pid`."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        for c in children.get(todo.pop(), []):
            out.append(c)
            todo.append(c)
    return out


def status_number(pid, field):
    """A field of /proc/PID/status as a number: sizes (VmRSS, VmHWM) are in KiB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s for %d" % (field, pid))


def peak_growth(pid, run):
    """Runs `run()` and gives its value with how far the peak resident size of `pid` rose
    above the resident size before it, in KiB."""
    # "5" sets the peak (VmHWM) back to the current resident size.
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")
    before = status_number(pid, "VmRSS")
    value = run()
    return value, status_number(pid, "VmHWM") - before


def env_tmp():
    return env().tmp


def start(cmd, env=None, name=None, **kw):
    """Starts any command in the test environment (see Proc)."""
    return Proc(cmd, env=child_env(env), name=name, **kw)


def start_shell(*args, env=None, drop_env=(), name="shell"):
    """Starts the shell binary with `args`; `env` entries go over the test environment's
    (None removes one)."""
    return Proc([shell_binary(), *args], env=child_env(env, drop_env), name=name)


def run_shell(*args, env=None, drop_env=(), timeout=60):
    """Runs the shell to its end (the command-line tools); returns (status, stdout, stderr)."""
    p = start_shell(*args, env=env, drop_env=drop_env, name="shell-tool")
    rc = p.wait(timeout)
    p.stop()
    return rc, p.stdout, p.stderr


def stop_all():
    for p in reversed(_procs):
        try:
            p.stop()
        except Exception:
            pass
    del _procs[:]


def after_run():
    stop_all()


# ---- X11 windows --------------------------------------------------------------------------------

def x11(*cmd, check=True, timeout=20):
    """Runs an X11 tool (xprop, xdotool, wmctrl, xwininfo...) on the test display; returns stdout."""
    r = subprocess.run(list(cmd), env=child_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       text=True, timeout=timeout)
    if check and r.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(cmd), r.returncode, r.stderr.strip()))
    return r.stdout


def _xprop(wid, *props, root=False):
    target = ["-root"] if root else ["-id", str(wid)]
    return x11("xprop", *target, *props, check=False)


def _atoms(text):
    return set(re.findall(r"_NET_WM_STATE_[A-Z_]+|_NET_WM_ACTION_[A-Z_]+", text))


def _ints(text):
    return [int(v, 0) for v in re.findall(r"(?<![\w])(0x[0-9a-fA-F]+|\d+)(?![\w])", text.split("=", 1)[-1])]


class Window:
    """A top-level X11 window (the client window, not the window manager's frame)."""

    def __init__(self, wid):
        self.id = int(wid)

    def __repr__(self):
        return "Window(0x%x %r)" % (self.id, self.title())

    def __eq__(self, other):
        return isinstance(other, Window) and other.id == self.id

    def __hash__(self):
        return self.id

    def prop(self, name):
        """The raw xprop line of one property ("" when not set)."""
        out = _xprop(self.id, name)
        return "" if "not found" in out or "no such atom" in out else out.strip()

    def title(self):
        """_NET_WM_NAME, else WM_NAME (older clients), else None."""
        for name in ("_NET_WM_NAME", "WM_NAME"):
            m = re.search(r'= "(.*)"\s*$', self.prop(name), re.S)
            if m:
                return json.loads('"' + m.group(1) + '"')
        return None

    def pid(self):
        v = _ints(self.prop("_NET_WM_PID"))
        return v[0] if v else None

    def wm_class(self):
        return re.findall(r'"([^"]*)"', self.prop("WM_CLASS"))

    def states(self):
        """The _NET_WM_STATE atoms, e.g. {"_NET_WM_STATE_MAXIMIZED_VERT", ...}."""
        return _atoms(self.prop("_NET_WM_STATE"))

    def maximized(self):
        s = self.states()
        return "_NET_WM_STATE_MAXIMIZED_VERT" in s and "_NET_WM_STATE_MAXIMIZED_HORZ" in s

    def fullscreen(self):
        return "_NET_WM_STATE_FULLSCREEN" in self.states()

    def minimized(self):
        return "_NET_WM_STATE_HIDDEN" in self.states()

    def above(self):
        return "_NET_WM_STATE_ABOVE" in self.states()

    def geometry(self):
        """(x, y, width, height) of the client area in root coordinates."""
        out = x11("xwininfo", "-id", str(self.id))
        get = lambda k: int(re.search(k + r":\s+(-?\d+)", out).group(1))
        return (get("Absolute upper-left X"), get("Absolute upper-left Y"), get("Width"), get("Height"))

    def size(self):
        return self.geometry()[2:]

    def viewable(self):
        return "IsViewable" in x11("xwininfo", "-id", str(self.id), check=False)

    def frame_extents(self):
        """(left, right, top, bottom) of the window manager's frame; None if not set."""
        v = _ints(self.prop("_NET_FRAME_EXTENTS"))
        return tuple(v) if len(v) == 4 else None

    def motif_hints(self):
        """_MOTIF_WM_HINTS as (flags, functions, decorations, input_mode, status), or None."""
        v = _ints(self.prop("_MOTIF_WM_HINTS"))
        return tuple(v) if len(v) >= 3 else None

    def decorated(self):
        """False when the client asked for no decorations (_MOTIF_WM_HINTS, as GTK sets it);
        without such hints, whether the window manager draws a frame (_NET_FRAME_EXTENTS).
        Openbox keeps the frame extents of a mapped window when its hints change later, so the
        client's hints are the truth here."""
        hints = self.motif_hints()
        if hints and hints[0] & 2 and hints[2] == 0:
            return False
        ext = self.frame_extents()
        if ext is not None:
            return any(ext)
        return True

    def size_hints(self):
        """WM_NORMAL_HINTS as text lines (min size, max size...)."""
        return x11("xprop", "-id", str(self.id), "WM_NORMAL_HINTS", check=False)

    def min_size(self):
        m = re.search(r"minimum size:\s*(\d+) by (\d+)", self.size_hints())
        return (int(m.group(1)), int(m.group(2))) if m else None

    def focused(self):
        a = active_window()
        return a is not None and a.id == self.id

    def activate(self):
        """Asks the window manager to raise and focus the window (_NET_ACTIVE_WINDOW)."""
        x11("xdotool", "windowactivate", "--sync", str(self.id), check=False)

    def _wm_state(self, action, *props):
        x11("wmctrl", "-i", "-r", "0x%x" % self.id, "-b", ",".join([action, *props]))

    def maximize(self):
        self._wm_state("add", "maximized_vert", "maximized_horz")

    def unmaximize(self):
        self._wm_state("remove", "maximized_vert", "maximized_horz")

    def set_fullscreen(self, on):
        self._wm_state("add" if on else "remove", "fullscreen")

    def minimize(self):
        x11("xdotool", "windowminimize", "--sync", str(self.id), check=False)

    def close(self):
        """Asks the window to close, as the title bar's close button does (WM_DELETE_WINDOW)."""
        x11("wmctrl", "-i", "-c", "0x%x" % self.id)

    def resize(self, width, height):
        x11("xdotool", "windowsize", "--sync", str(self.id), str(width), str(height), check=False)

    def move(self, xpos, ypos):
        x11("xdotool", "windowmove", "--sync", str(self.id), str(xpos), str(ypos), check=False)

    def key(self, *keys):
        """Sends key strokes (xdotool names, e.g. "ctrl+r", "F11") to the focused window."""
        self.activate()
        x11("xdotool", "key", "--clearmodifiers", *keys)

    def screenshot(self, name="window"):
        return screenshot(name, window=self)


def client_windows():
    """Every top-level window the window manager manages (_NET_CLIENT_LIST), oldest first."""
    return [Window(v) for v in _ints(_xprop(0, "_NET_CLIENT_LIST", root=True))]


def windows(pid=None, title=None, visible=True):
    """Managed top-level windows, filtered by _NET_WM_PID, title (exact text or a compiled
    regex) and visibility (mapped and not minimized)."""
    out = []
    for w in client_windows():
        try:
            if pid is not None and w.pid() != pid:
                continue
            if title is not None:
                t = w.title() or ""
                if (t != title) if isinstance(title, str) else not title.search(t):
                    continue
            if visible and not w.viewable():
                continue
        except RuntimeError:
            continue  # gone meanwhile
        out.append(w)
    return out


def wait_window(pid=None, title=None, visible=True, timeout=30, count=1):
    """Waits until at least `count` matching windows exist; returns the first (count 1) or the
    list."""
    found = wait_for(lambda: (lambda ws: ws if len(ws) >= count else None)(
        windows(pid=pid, title=title, visible=visible)), timeout,
        what="window (pid=%s title=%r)" % (pid, title))
    return found[0] if count == 1 else found


def open_other_window(title="other window"):
    """Opens a plain X window of another program (xmessage) and waits until the window manager
    has it; for taking the focus away from the shell. Returns the Window, with .proc."""
    proc = start(["xmessage", "-title", title, "-center", title], name="xmessage")
    win = wait_window(title=title)
    win.proc = proc
    return win


def active_window():
    v = _ints(_xprop(0, "_NET_ACTIVE_WINDOW", root=True))
    return Window(v[0]) if v and v[0] else None


def screen_size():
    m = re.search(r"dimensions:\s+(\d+)x(\d+)", x11("xdpyinfo", check=False))
    return (int(m.group(1)), int(m.group(2))) if m else (1600, 1200)


def screenshot(name="screen", window=None):
    """Saves a PNG of the screen (or one window) under the artifacts folder; returns its path."""
    path = os.path.join(artifacts_dir(), "%s-%d.png" % (re.sub(r"[^\w.-]", "_", name), int(time.time() * 1000)))
    target = "0x%x" % window.id if window else "root"
    x11("import", "-window", target, path, check=False, timeout=60)
    return path


# ---- keyring ------------------------------------------------------------------------------------

def _attrs(service=None, username=None, target=None, extra=None):
    a = {}
    if service is not None:
        a["service"] = service
    if username is not None:
        a["username"] = username
    if target is not None:
        a["target"] = target
    a.update(extra or {})
    if not a:
        raise ValueError("give at least one attribute")
    out = []
    for k, v in a.items():
        out += [k, str(v)]
    return out


def _secret_tool(*args, stdin=None):
    return subprocess.run(["secret-tool", *args], input=stdin, env=child_env(), text=True,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)


def secret_store(secret, service=None, username=None, target=None, label="velto test", **extra):
    """Stores `secret` in the default collection under the given attributes."""
    r = _secret_tool("store", "--label=" + label, *_attrs(service, username, target, extra), stdin=secret)
    if r.returncode != 0:
        raise RuntimeError("secret-tool store failed: " + r.stderr.strip())


def secret_lookup(service=None, username=None, target=None, **extra):
    """The secret stored under exactly these attributes (among others), or None."""
    r = _secret_tool("lookup", *_attrs(service, username, target, extra))
    if r.returncode != 0:
        if r.stderr.strip():
            raise RuntimeError("secret-tool lookup failed: " + r.stderr.strip())
        return None
    return r.stdout


def secret_clear(service=None, username=None, target=None, **extra):
    """Deletes every item that has these attributes."""
    _secret_tool("clear", *_attrs(service, username, target, extra))


def secret_search(service=None, username=None, target=None, **extra):
    """Every item with these attributes: a list of dicts with label, secret, and attributes."""
    # secret-tool writes the attributes to stderr: one line-buffered pipe keeps the order.
    r = subprocess.run(["stdbuf", "-oL", "-eL", "secret-tool", "search", "--all", "--unlock",
                        *_attrs(service, username, target, extra)], env=child_env(), text=True,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
    items = []
    for line in r.stdout.splitlines():
        if line.startswith("["):
            items.append({"path": line.strip("[]"), "attributes": {}})
        elif " = " in line and items:
            k, v = line.split(" = ", 1)
            if k.startswith("attribute."):
                items[-1]["attributes"][k[len("attribute."):]] = v
            else:
                items[-1][k] = v
    return items


def _secrets_call(path, iface_method, *args):
    r = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                        path, iface_method, *args], env=child_env(), text=True,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
    if r.returncode != 0:
        raise RuntimeError("secret service call failed: " + r.stderr.strip())
    return r.stdout


def keyring_default_collection():
    """(object path, locked) of the collection behind the "default" alias."""
    out = _secrets_call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service.ReadAlias",
                        "string:default")
    path = re.search(r'object path "([^"]+)"', out).group(1)
    locked = _secrets_call(path, "org.freedesktop.DBus.Properties.Get",
                           "string:org.freedesktop.Secret.Collection", "string:Locked")
    return path, "boolean true" in locked


def lock_keyring():
    """Locks the default collection (for "credential store locked" cases; nothing can unlock
    it without a prompt: unlock_keyring() restarts the daemon)."""
    path, _ = keyring_default_collection()
    _secrets_call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                  "array:objpath:" + path)


def unlock_keyring():
    """Restarts the keyring daemon with the login keyring unlocked."""
    env().restart_keyring()


# ---- shared sign-in folder and lock holders -----------------------------------------------------

def shared_signin_dir(environ=None):
    """The shared sign-in folder that a shell started with `environ` (default: the test
    environment's) uses."""
    e = environ if environ is not None else child_env()
    if e.get("VELTO_SIGNIN_DIR"):
        return e["VELTO_SIGNIN_DIR"]
    base = e.get("XDG_RUNTIME_DIR") or e.get("TMPDIR") or "/tmp"
    h = 0xcbf29ce484222325
    for b in e.get("HOME", "").encode("utf-8", "surrogateescape") if "HOME" in e else b"":
        h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return os.path.join(base, "velto-signin-%08x" % (h & 0xFFFFFFFF))


_HOLDER = r"""
import os, signal, sys, time
path, seconds, refresh = sys.argv[1], float(sys.argv[2]), sys.argv[3] == "1"
os.makedirs(os.path.dirname(path), exist_ok=True)
fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
os.write(fd, ("%d\n" % os.getpid()).encode())
os.close(fd)
done = []
signal.signal(signal.SIGTERM, lambda *a: done.append(1))
print("locked", flush=True)
end = time.monotonic() + seconds if seconds > 0 else None
while not done and (end is None or time.monotonic() < end):
    time.sleep(0.1)
    if refresh and not done:
        os.utime(path)
try:
    os.unlink(path)
except OSError:
    pass
"""


class LockHolder(Proc):
    def release(self):
        """Ends the holder; it deletes its lock file first."""
        return self.stop()


def hold_lock(path, seconds=0, refresh=False):
    """Starts a second process that creates `path` exclusively (writing its pid, as the device
    lock does) and holds it: for `seconds` (0: until release()), keeping its last-write time
    fresh when `refresh`. Returns once the file exists."""
    p = LockHolder([sys.executable, "-c", _HOLDER, path, str(seconds), "1" if refresh else "0"],
                   env=child_env(), name="lock-holder")
    p.wait_output(r"locked", timeout=10, stream="stdout")
    return p


def write_stale_lock(path, age=30, pid=999999):
    """Leaves a lock file whose last-write time is `age` seconds in the past (no holder)."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write("%d\n" % pid)
    t = time.time() - age
    os.utime(path, (t, t))


# ---- stand-in programs --------------------------------------------------------------------------

_STUB = r"""#!%(python)s
import json, os, sys, time
here = os.path.dirname(os.path.abspath(__file__))
name = os.path.basename(sys.argv[0])
with open(os.path.join(here, name + ".calls"), "a") as f:
    f.write(json.dumps({"argv": sys.argv[1:], "time": time.time(), "pid": os.getpid(),
                        "cwd": os.getcwd()}) + "\n")
sys.stdout.write(%(stdout)r)
sys.stdout.flush()
time.sleep(%(sleep)r)
sys.exit(%(status)d)
"""


def stub_dir():
    """A folder at the front of every child's PATH (empty until stub_program() fills it)."""
    d = os.path.join(env_tmp(), "stub-bin")
    os.makedirs(d, exist_ok=True)
    return d


class Stub:
    def __init__(self, name):
        self.name = name
        self.path = os.path.join(stub_dir(), name)
        self.calls_path = self.path + ".calls"

    def calls(self):
        """Every run so far: a list of {"argv", "time", "pid", "cwd"}, oldest first."""
        try:
            with open(self.calls_path) as f:
                return [json.loads(line) for line in f if line.strip()]
        except OSError:
            return []

    def wait_calls(self, count=1, timeout=10):
        return wait_for(lambda: (lambda c: c if len(c) >= count else None)(self.calls()), timeout,
                        what="%d call(s) of %s" % (count, self.name))

    def remove(self):
        for p in (self.path, self.calls_path):
            try:
                os.unlink(p)
            except OSError:
                pass


def stub_program(name, status=0, stdout="", sleep=0):
    """Puts a stand-in for the program `name` (spd-say, xdg-open, ...) on the children's PATH:
    it records its arguments, prints `stdout`, waits `sleep` seconds and exits with `status`."""
    s = Stub(name)
    with open(s.path, "w") as f:
        f.write(_STUB % {"python": sys.executable, "stdout": stdout, "sleep": float(sleep),
                         "status": status})
    os.chmod(s.path, 0o755)
    return s


# ---- test case base -----------------------------------------------------------------------------

class TestCase(unittest.TestCase):
    """Resets the platform before each test; stops every process the test started after it;
    on failure saves a screenshot and prints the output of the processes."""

    @property
    def platform(self):
        return platform()

    def setUp(self):
        p = platform()
        if not p.running:
            p.start()
        p.reset()

    def tearDown(self):
        # The result already holds this test's failure when tearDown runs.
        result = getattr(getattr(self, "_outcome", None), "result", None)
        failed = result is not None and any(
            t is self or getattr(t, "test_case", None) is self
            for t, _ in list(result.failures) + list(result.errors))
        if failed:
            try:
                print("\n[e2e] screenshot: " + screenshot(self.id()), file=sys.stderr)
            except Exception as e:
                print("[e2e] no screenshot: %s" % e, file=sys.stderr)
            for p in _procs:
                print("[e2e] --- %s (pid %d) stderr ---\n%s" % (p.name, p.pid, p.stderr[-6000:]),
                      file=sys.stderr)
        stop_all()
        for name in os.listdir(stub_dir()):
            os.unlink(os.path.join(stub_dir(), name))
