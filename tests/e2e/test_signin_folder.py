"""The shared sign-in folder and its two files against other local users, odd files in the place
of the stamp, a slow holder of the device lock and a plain sibling shell that follows the
shared protocol."""

import os
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time

import harness
from signin_shell import ELSEWHERE, Shell, clear_records, now_ms, quiet_for, route_session, route_ticket, stored
from test_signin_tools import BUSY, NO_RECORD, home_hash, tool

NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]

# A sibling shell built elsewhere, as plain as the protocol allows: it makes the folder under
# its own umask, takes the lock, writes the stamp in place and deletes the lock.
SIBLING = os.path.join(harness.source_dir(), "tests", "support", "sibling_lock.py")


def sibling_signout(folder, umask=0o022):
    subprocess.run([sys.executable, SIBLING, "signout", folder, "%o" % umask], check=True, timeout=20)


def foreign_stamp(source, stamp):
    """A stamp file that another user left in a folder that was once open to others."""
    shutil.copyfile(source, stamp)
    os.chown(stamp, 65534, 65534)


def read_text(path):
    with open(path) as f:
        return f.read()


class SharedFolder(harness.TestCase):
    def setUp(self):
        super().setUp()
        clear_records()
        self.addCleanup(clear_records)
        self.victim = os.path.join(harness.env_tmp(), "precious-%d" % now_ms())
        with open(self.victim, "w") as f:
            f.write("keep me\n")

    def shared_tmp(self):
        """A temporary folder that every local user can write into, as /tmp is."""
        base = tempfile.mkdtemp(prefix="velto-shared-tmp-", dir="/tmp")
        os.chmod(base, 0o1777)
        self.addCleanup(shutil.rmtree, base, True)
        env = {"TMPDIR": base, "XDG_RUNTIME_DIR": None, "VELTO_SIGNIN_DIR": None}
        return env, os.path.join(base, "velto-signin-%08x" % home_hash(os.environ["HOME"]))

    def test_a_folder_that_another_user_made_first_is_not_used(self):
        attacks = {
            "open to all, the stamp a link to the user's file": 'mkdir -m 0777 "$1" && ln -s "$2" "$1/signed-out-at"',
            "the folder a link to the other user's own": 'mkdir -m 0700 "$1.real" && ln -s "$1.real" "$1"',
            "the other user's, closed to others": 'mkdir -m 0755 "$1" && echo 99999999999999 > "$1/signed-out-at"',
        }
        for what, script in attacks.items():
            with self.subTest(what):
                env, folder = self.shared_tmp()
                subprocess.run(NOBODY + ["sh", "-c", script, "sh", folder, self.victim], check=True, timeout=20)
                before = sorted(os.listdir(folder))
                self.assertEqual(tool("--velto-signout", env=env, timeout=30), (2, "", BUSY))
                self.assertEqual(read_text(self.victim), "keep me\n")
                self.assertEqual(sorted(os.listdir(folder)), before, "nothing written into the folder")

    def test_a_folder_of_this_user_made_by_a_sibling_is_used(self):
        # A sibling under a looser umask leaves the folder group-writable: still this user's.
        env, folder = self.shared_tmp()
        sibling_signout(folder, umask=0o002)
        self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o775)
        first = int(read_text(os.path.join(folder, "signed-out-at")))
        self.assertEqual(tool("--velto-signout", env=env, timeout=30), (0, NO_RECORD, ""))
        self.assertGreater(int(read_text(os.path.join(folder, "signed-out-at"))), first)
        self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode) & 0o022, 0, "closed to group and others")
        self.assertFalse(os.path.exists(os.path.join(folder, "device.lock")))

        # A folder this shell makes is private.
        env, folder = self.shared_tmp()
        self.assertEqual(tool("--velto-signout", env=env, timeout=30), (0, NO_RECORD, ""))
        self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
        sibling_signout(folder)  # and the sibling keeps working in it

    def odd_stamps(self, folder):
        """(what, make) pairs: each puts something other than a regular file as the stamp."""
        newer = os.path.join(harness.env_tmp(), "newer-stamp")
        with open(newer, "w") as f:
            f.write("%d\n" % (now_ms() + 10 ** 9))
        stamp = os.path.join(folder, "signed-out-at")
        return [
            ("a link to the user's file", lambda: os.symlink(self.victim, stamp)),
            ("a link to a newer stamp", lambda: os.symlink(newer, stamp)),
            ("a link to /dev/zero", lambda: os.symlink("/dev/zero", stamp)),
            ("a FIFO", lambda: os.mkfifo(stamp)),
            ("another user's newer stamp", lambda: foreign_stamp(newer, stamp)),
        ]

    def test_signout_neither_follows_nor_waits_on_an_odd_stamp(self):
        folder = os.path.join(tempfile.mkdtemp(dir=harness.env_tmp()), "signin")
        os.mkdir(folder, 0o700)
        stamp = os.path.join(folder, "signed-out-at")
        for what, make in self.odd_stamps(folder):
            with self.subTest(what):
                make()
                kind = stat.S_IFMT(os.lstat(stamp).st_mode)
                started = time.monotonic()
                self.assertEqual(tool("--velto-signout", env={"VELTO_SIGNIN_DIR": folder}, timeout=20),
                                 (0, NO_RECORD, ""))
                self.assertLess(time.monotonic() - started, 10)
                self.assertEqual(stat.S_IFMT(os.lstat(stamp).st_mode), kind, "left as it was")
                self.assertEqual(read_text(self.victim), "keep me\n")
                os.unlink(stamp)

    def test_a_stamp_of_another_user_is_replaced_not_written_into(self):
        folder = os.path.join(tempfile.mkdtemp(dir=harness.env_tmp()), "signin")
        os.mkdir(folder, 0o700)
        stamp = os.path.join(folder, "signed-out-at")
        foreign = os.path.join(harness.env_tmp(), "foreign-stamp")
        with open(foreign, "w") as f:
            f.write("%d\n" % (now_ms() + 10 ** 9))
        foreign_stamp(foreign, stamp)
        started = now_ms()
        self.assertEqual(tool("--velto-signout", env={"VELTO_SIGNIN_DIR": folder}, timeout=20), (0, NO_RECORD, ""))
        self.assertEqual(os.stat(stamp).st_uid, os.geteuid(), "the stamp is this user's own")
        self.assertGreaterEqual(int(read_text(stamp)), started)
        self.assertLess(int(read_text(stamp)), now_ms() + 1)

    def test_watcher_neither_follows_nor_waits_on_an_odd_stamp(self):
        shell = Shell()
        shell.write_stamp("%d\n" % (now_ms() - 10000))
        shell.start()
        self.addCleanup(shell.stop)
        shell.wait_line("start: own sign-in (no-record)")
        for what, make in self.odd_stamps(shell.dir):
            with self.subTest(what):
                os.unlink(shell.stamp_path)
                make()
                self.assertEqual(quiet_for(shell, ELSEWHERE, 3.5), 0)
                self.assertTrue(shell.proc.alive())
        os.unlink(shell.stamp_path)
        sibling_signout(shell.dir)
        shell.wait_line(ELSEWHERE, timeout=10)
        self.assertEqual(read_text(self.victim), "keep me\n")


class SlowHolder(harness.TestCase):
    def setUp(self):
        super().setUp()
        clear_records()
        self.addCleanup(clear_records)

    def test_a_slow_mint_keeps_the_lock_and_a_signout_at_21_s_is_not_undone(self):
        shell = Shell().start()
        self.addCleanup(shell.stop)
        shell.wait_line("start: own sign-in (no-record)")
        page = self.platform.wait_page(lambda r: r["url"] == harness.PANEL_URL, timeout=60)
        # Each answer in time: the headers after 7 s, the rest of the body 7 s later.
        route_ticket(self.platform, json_body={"ticket": "ticket-for-page-0001"}, stall_headers=7, stall_body=7)
        route_session(self.platform, stall_headers=7, stall_body=7)
        results = []
        minting = threading.Thread(target=lambda: results.append(
            self.platform.invoke(page, "velto_signin_mint", {"access": "page-access-token"}, timeout=60)))
        minting.start()
        harness.wait_for(lambda: os.path.exists(shell.lock_path), timeout=10, what="the mint's lock")
        taken = time.monotonic()
        time.sleep(max(0, taken + 21 - time.monotonic()))
        signout = tool("--velto-signout", env={"VELTO_SIGNIN_DIR": shell.dir}, timeout=30)
        minting.join(60)
        self.assertEqual(results, [{"ok": True, "value": True}])
        # The lock was still fresh at 21 s: the sign-out waited its 3 s and gave up, instead of
        # signing out a record that the mint then wrote.
        self.assertEqual(signout, (2, "", BUSY))
        self.assertEqual(len(stored()), 1)
        self.assertEqual(shell.lines()[-1], "mint: shared record written")
