"""The command-line sign-in tools as processes: their lines, streams and exit statuses, with the
real keyring, the test platform and the shared sign-in folder."""

import os
import signal
import subprocess
import threading
import time
import unittest

import harness

BINARY = os.environ.get("VELTO_SIGNIN_TOOL_BINARY") or harness.shell_binary()
SERVICE = harness.SIGNIN_SERVICE
TOKEN = "refresh-token-0123456789"
RECORD = '{"v":1,"user_id":"u1","refresh_token":"%s","updated_at":1}' % TOKEN
SIGNED_IN = "shared sign-in: signed in\n"
SIGNED_OUT = "shared sign-in: signed out\n"
REMOVED = "shared sign-in: signed out (record removed)\n"
NO_RECORD = "shared sign-in: signed out (no record)\n"
BUSY = "shared sign-in: sign-out failed (busy)\n"
# A session bus without a credential store.
NO_STORE = {"DBUS_SESSION_BUS_ADDRESS": os.environ.get("VELTO_TEST_BARE_BUS_ADDRESS", "unix:path=/nonexistent/bus")}


def home_hash(home):
    h = 0xcbf29ce484222325
    for b in home.encode():
        h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return h & 0xFFFFFFFF


def signin_dir(env):
    if env.get("VELTO_SIGNIN_DIR"):
        return env["VELTO_SIGNIN_DIR"]
    base = env.get("XDG_RUNTIME_DIR") or "/tmp"
    return os.path.join(base, "velto-signin-%08x" % home_hash(env.get("HOME", "")))


def tool(*args, env=None, close=(), timeout=60):
    """Runs the tool; returns (status, stdout, stderr). `close` names the standard handles
    ("stdout", "stderr") that the child starts without."""
    fds = {"stdout": 1, "stderr": 2}

    def pre():
        for name in close:
            os.close(fds[name])

    p = subprocess.run([BINARY, *args], env=harness.child_env(env), stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout,
                       preexec_fn=pre if close else None)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def store(secret):
    subprocess.run(["secret-tool", "store", "--label=velto test", "service", SERVICE, "username", "shared"],
                   input=secret.encode(), env=harness.child_env(), check=True, timeout=20)


def lookup():
    p = subprocess.run(["secret-tool", "lookup", "service", SERVICE, "username", "shared"],
                       env=harness.child_env(), stdout=subprocess.PIPE, timeout=20)
    return p.stdout.decode() if p.returncode == 0 else None


def clear():
    subprocess.run(["secret-tool", "clear", "service", SERVICE, "username", "shared"],
                   env=harness.child_env(), timeout=20)


def read_stamp(folder):
    try:
        with open(os.path.join(folder, "signed-out-at")) as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return 0


@unittest.skipUnless(os.path.exists(BINARY), "the program is not built yet: " + BINARY)
class SigninTools(harness.TestCase):
    def setUp(self):
        super().setUp()
        self.platform.route("/api/auth/logout", method="POST", json_body={"ok": True})
        clear()
        self.folder = signin_dir(harness.child_env())
        for name in ("device.lock", "signed-out-at"):
            try:
                os.unlink(os.path.join(self.folder, name))
            except FileNotFoundError:
                pass

    def tearDown(self):
        clear()
        super().tearDown()

    def logouts(self):
        return self.platform.requests(path="/api/auth/logout")

    def hold_lock_elsewhere(self):
        # Another shell's lock, fresh for 20 s.
        os.makedirs(self.folder, exist_ok=True)
        with open(os.path.join(self.folder, "device.lock"), "w") as f:
            f.write("1\n")

    def test_state_query(self):
        cases = [
            ("no record", None, {}, SIGNED_OUT),
            ("record", RECORD, {}, SIGNED_IN),
            ("record, shared sign-in switched off", RECORD, {"VELTO_SHARED_SIGNIN": "0"}, SIGNED_IN),
            ("damaged secret", '{"v":1,"user_id":"u1"}', {}, SIGNED_OUT),
            ("store unreachable", RECORD, NO_STORE, SIGNED_OUT),
        ]
        for what, secret, env, line in cases:
            with self.subTest(what):
                clear()
                if secret is not None:
                    store(secret)
                self.assertEqual(tool("--velto-signin-state", env=env), (0, line, ""))
                self.assertEqual(lookup(), secret, "the query changes nothing")
        self.assertEqual(self.logouts(), [], "the query calls no server")
        self.assertFalse(os.path.exists(os.path.join(self.folder, "device.lock")))

    def test_both_flags_run_only_the_state_query(self):
        store(RECORD)
        self.assertEqual(tool("--velto-signout", "--velto-signin-state"), (0, SIGNED_IN, ""))
        self.assertEqual(lookup(), RECORD)
        self.assertEqual(read_stamp(self.folder), 0)

    def test_signout_with_record(self):
        store(RECORD)
        before = int(time.time() * 1000)
        self.assertEqual(tool("--velto-signout", env={"VELTO_SHARED_SIGNIN": "0"}), (0, REMOVED, ""))
        self.assertIsNone(lookup())
        sent = self.logouts()
        self.assertEqual(len(sent), 1)
        self.assertEqual(sent[0]["body"], '{"everywhere":true,"refreshToken":"%s"}' % TOKEN)
        self.assertEqual(sent[0]["headers"].get("user-agent"), "VeltoDesktop-Signin/0.1.0")
        self.assertGreaterEqual(read_stamp(self.folder), before)
        self.assertFalse(os.path.exists(os.path.join(self.folder, "device.lock")))

    def test_signout_without_record(self):
        self.assertEqual(tool("--velto-signout"), (0, NO_RECORD, ""))
        self.assertEqual(self.logouts(), [])
        self.assertGreater(read_stamp(self.folder), 0)

    def test_signout_failures(self):
        store(RECORD)
        self.assertEqual(tool("--velto-signout", env=NO_STORE),
                         (2, "", "shared sign-in: sign-out failed (no-vault)\n"))
        self.hold_lock_elsewhere()
        self.assertEqual(tool("--velto-signout"), (2, "", BUSY))
        self.assertEqual(lookup(), RECORD)
        self.assertEqual(self.logouts(), [])
        self.assertEqual(read_stamp(self.folder), 0)

    def test_missing_standard_handles(self):
        store(RECORD)
        for args in (["--velto-signin-state"], ["--velto-signout"], ["--velto-signout"]):
            with self.subTest(args=args):
                self.assertEqual(tool(*args, close=("stdout", "stderr")), (0, "", ""))
        self.assertIsNone(lookup())
        self.hold_lock_elsewhere()
        self.assertEqual(tool("--velto-signout", close=("stderr",)), (2, "", ""))

    def test_failed_write_is_fatal(self):
        with open("/dev/full", "wb") as full:
            p = subprocess.run([BINARY, "--velto-signin-state"], env=harness.child_env(), stdin=subprocess.DEVNULL,
                               stdout=full, stderr=subprocess.PIPE, timeout=60)
        self.assertNotIn(p.returncode, (0, 2))
        err = p.stderr.decode()
        self.assertIn("standard output", err)
        self.assertIn("No space left on device", err)

    def test_concurrent_signouts_write_increasing_stamps(self):
        # A stamp far ahead of the clock: each sign-out must write the previous one plus 1, so
        # two that overlapped or lost an update leave the count short.
        os.makedirs(self.folder, exist_ok=True)
        seed = int(time.time() * 1000) + 10 ** 10
        with open(os.path.join(self.folder, "signed-out-at"), "w") as f:
            f.write("%d\n" % seed)
        results = []

        def worker():
            for _ in range(4):
                results.append(tool("--velto-signout"))

        threads = [threading.Thread(target=worker) for _ in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for r in results:
            self.assertIn(r, [(0, NO_RECORD, ""), (2, "", BUSY)])
        done = [r for r in results if r[0] == 0]
        self.assertTrue(done)
        self.assertEqual(read_stamp(self.folder), seed + len(done))
        self.assertFalse(os.path.exists(os.path.join(self.folder, "device.lock")))

    def test_a_lock_lost_in_a_slow_keyring_delete_writes_no_stamp(self):
        # The keyring is held while the tool's delete waits on it, and meanwhile the lock turns
        # stale and a sibling takes it over: the tool must give up before it writes the stamp.
        store(RECORD)
        self.platform.route("/api/auth/logout", method="POST", json_body={"ok": True}, stall_headers=1.5)
        keyring = harness.env().keyring_proc
        signout = subprocess.Popen([BINARY, "--velto-signout"], env=harness.child_env(), stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(signout.kill)
        harness.wait_for(lambda: self.logouts(), timeout=20, what="the logout request")
        os.kill(keyring.pid, signal.SIGSTOP)
        self.addCleanup(os.kill, keyring.pid, signal.SIGCONT)
        time.sleep(3)  # the answer came after 1.5 s; the delete now waits on the keyring
        lock = os.path.join(self.folder, "device.lock")
        stale = time.time() - 25
        os.utime(lock, (stale, stale))
        os.unlink(lock)  # a sibling's stale take-over
        fd = os.open(lock, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(fd, b"1\n")
        os.close(fd)
        os.kill(keyring.pid, signal.SIGCONT)
        out, err = signout.communicate(timeout=40)
        self.assertEqual((signout.returncode, out.decode(), err.decode()), (2, "", BUSY))
        self.assertEqual(read_stamp(self.folder), 0, "no stamp under a lost lock")
        self.assertTrue(os.path.exists(lock), "the sibling's lock stays")


if __name__ == "__main__":
    unittest.main()
