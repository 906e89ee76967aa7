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
from signin_shell import (ELSEWHERE, HANDOFF, Shell, clear_records, now_ms, quiet_for, record_text, route_handoff_page,
                          route_refresh, route_session, route_ticket, store_record, stored)
from test_signin_tools import BUSY, NO_RECORD, home_hash, tool

NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
# Another local user who is in the user's group.
GROUP_MEMBER = ["setpriv", "--reuid=65534", "--regid=65534", "--groups=%d" % os.getegid()]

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


def own_single_file(path):
    st = os.lstat(path)
    return stat.S_ISREG(st.st_mode) and st.st_uid == os.geteuid() and st.st_nlink == 1


def remove_entry(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def as_user(who, script, *args, **kw):
    """Runs the shell script `script` as another user; $1.. are `args`."""
    return subprocess.Popen(who + ["sh", "-c", script, "sh", *args], **kw)


def age(path, seconds):
    t = time.time() - seconds
    os.utime(path, (t, t), follow_symlinks=False)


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
                remove_entry(stamp)
                make()
                started, started_ms = time.monotonic(), now_ms()
                self.assertEqual(tool("--velto-signout", env={"VELTO_SIGNIN_DIR": folder}, timeout=20),
                                 (0, NO_RECORD, ""))
                self.assertLess(time.monotonic() - started, 10)
                self.assertTrue(own_single_file(stamp), "replaced by a stamp of the user's own")
                self.assertGreaterEqual(int(read_text(stamp)), started_ms)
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
                remove_entry(shell.stamp_path)  # the shell may have set the last one aside
                make()
                self.assertEqual(quiet_for(shell, ELSEWHERE, 3.5), 0)
                self.assertTrue(shell.proc.alive())
        remove_entry(shell.stamp_path)
        sibling_signout(shell.dir)
        shell.wait_line(ELSEWHERE, timeout=10)
        self.assertEqual(read_text(self.victim), "keep me\n")

    def test_a_siblings_loose_folder_is_made_private_and_followed(self):
        # A sibling under umask 002 or 000 leaves the folder and its stamp open to the group or to
        # all. The shell's baseline is the stamp there, so it does not sign itself out at start;
        # and it follows the sibling's next sign-out.
        # With a stored record the session just handed over must not be thrown away either.
        route_refresh(self.platform)
        route_ticket(self.platform)
        route_handoff_page(self.platform)
        for umask, record in ((0o002, False), (0o000, False), (0o002, True)):
            with self.subTest(umask="%03o" % umask, record=record):
                env, folder = self.shared_tmp()
                sibling_signout(folder, umask)
                self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o777 & ~umask)
                if record:
                    store_record(record_text())
                shell = Shell(signin_dir=folder).start()
                self.addCleanup(shell.stop)
                shell.wait_line(HANDOFF if record else "start: own sign-in (no-record)")
                self.assertEqual(quiet_for(shell, ELSEWHERE, 3.5), 0, "signed itself out at start")
                self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
                sibling_signout(folder, umask)
                shell.wait_line(ELSEWHERE, timeout=10)
                self.assertEqual(quiet_for(shell, ELSEWHERE, 2), 0)
                shell.stop()

    def test_another_user_holding_the_folder_open_holds_up_nothing(self):
        # A sibling under umask 022 leaves the folder 0755: any local user can open it, and keeps
        # it open after it was made private.
        env, folder = self.shared_tmp()
        sibling_signout(folder, 0o022)
        holder = as_user(NOBODY, 'exec python3 -c "import fcntl, os, sys, time\n'
                                 'fd = os.open(sys.argv[1], os.O_RDONLY)\n'
                                 'fcntl.flock(fd, fcntl.LOCK_EX)\n'
                                 'print(flush=True)\n'
                                 'time.sleep(40)" "$1"', folder, stdout=subprocess.PIPE)
        self.addCleanup(holder.wait)
        self.addCleanup(holder.kill)
        self.assertEqual(holder.stdout.readline(), b"\n", "the other user holds the folder")
        env = {"VELTO_SIGNIN_DIR": folder}
        # A crashed sibling's stale lock, then a free one.
        lock = os.path.join(folder, "device.lock")
        for what in ("a stale lock", "a free lock"):
            with self.subTest(what):
                if what == "a stale lock":
                    with open(lock, "w") as f:
                        f.write("1\n")
                    age(lock, 30)
                started = time.monotonic()
                self.assertEqual(tool("--velto-signout", env=env, timeout=60), (0, NO_RECORD, ""))
                self.assertLess(time.monotonic() - started, 5)
        shell = Shell(signin_dir=folder).start()
        self.addCleanup(shell.stop)
        started = time.monotonic()
        shell.wait_line("start: own sign-in (no-record)", timeout=40)
        self.assertLess(time.monotonic() - started, 12, "the start-up hand-off was held up")
        self.assertIsNone(holder.poll(), "the other user still holds the folder")

    def group_folder(self):
        """A folder that a sibling made under umask 002, with its stamp, and the stamp's value."""
        env, folder = self.shared_tmp()
        sibling_signout(folder, 0o002)
        self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o775)
        return folder, int(read_text(os.path.join(folder, "signed-out-at")))

    def test_entries_that_a_group_member_plants_are_set_aside(self):
        # Planted while the folder was open to the group: a sign-out still writes a stamp of the
        # user's own and is not held up, and a sibling goes on from it.
        plants = [
            ("signed-out-at", "a 0644 file", 'echo 9223372036854775807 > "$1"; chmod 0644 "$1"'),
            ("signed-out-at", "a 0664 file", 'echo 9223372036854775807 > "$1"; chmod 0664 "$1"'),
            ("signed-out-at", "a 0600 file", 'echo 9223372036854775807 > "$1"; chmod 0600 "$1"'),
            ("signed-out-at", "a FIFO", 'mkfifo -m 0666 "$1"'),
            ("signed-out-at", "a folder", 'mkdir "$1" && touch "$1/x"'),
            ("signed-out-at", "a link", 'ln -s "$2" "$1"'),
            ("signed-out-at", "a 1 MB file", 'head -c 1048576 /dev/zero > "$1"'),
            ("device.lock", "a file dated in the future", 'echo 1 > "$1" && touch -d "+1 hour" "$1"'),
            ("device.lock", "a non-empty folder", 'mkdir "$1" && touch "$1/x"'),
        ]
        for name, what, script in plants:
            with self.subTest(name=name, what=what):
                folder, _ = self.group_folder()
                entry, stamp = os.path.join(folder, name), os.path.join(folder, "signed-out-at")
                remove_entry(entry)
                subprocess.run(GROUP_MEMBER + ["sh", "-c", script, "sh", entry, self.victim], check=True, timeout=20)
                started = now_ms()
                self.assertEqual(tool("--velto-signout", env={"VELTO_SIGNIN_DIR": folder}, timeout=30),
                                 (0, NO_RECORD, ""))
                self.assertTrue(own_single_file(stamp), "a stamp of the user's own")
                ours = int(read_text(stamp))
                self.assertGreaterEqual(ours, started)
                self.assertLessEqual(ours, now_ms())
                self.assertFalse(os.path.lexists(os.path.join(folder, "device.lock")))
                self.assertEqual(read_text(self.victim), "keep me\n")
                sibling_signout(folder, 0o002)
                self.assertGreater(int(read_text(stamp)), ours, "the sibling goes on from the stamp")

    def test_a_group_member_cannot_forge_a_stamp_after_the_folder_was_made_private(self):
        folder, _ = self.group_folder()
        stamp = os.path.join(folder, "signed-out-at")
        self.assertEqual(stat.S_IMODE(os.stat(stamp).st_mode), 0o664)
        # A link that the group member made while the folder was still open to them.
        forged = os.path.join(os.path.dirname(folder), "forged")
        subprocess.run(GROUP_MEMBER + ["ln", stamp, forged], check=True, timeout=20)
        shell = Shell(signin_dir=folder).start()
        self.addCleanup(shell.stop)
        shell.wait_line("start: own sign-in (no-record)")
        for target in (stamp, forged):
            as_user(GROUP_MEMBER, 'echo 9223372036854775807 > "$1"', target, stderr=subprocess.DEVNULL).wait(20)
        self.assertEqual(quiet_for(shell, ELSEWHERE, 3.5), 0, "a forged stamp was taken")
        sibling_signout(folder, 0o002)
        shell.wait_line(ELSEWHERE, timeout=10)
        self.assertEqual(quiet_for(shell, ELSEWHERE, 2), 0)

    def test_a_group_member_cannot_keep_a_crashed_siblings_lock_fresh(self):
        folder, _ = self.group_folder()
        env = {"VELTO_SIGNIN_DIR": folder}
        self.assertEqual(tool("--velto-signout", env=env, timeout=30), (0, NO_RECORD, ""))
        # A sibling under umask 002 that crashed holding the lock, 25 s ago.
        lock = os.path.join(folder, "device.lock")
        fd = os.open(lock, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o664)
        os.write(fd, b"1\n")
        os.close(fd)
        os.chmod(lock, 0o664)
        age(lock, 25)
        toucher = as_user(GROUP_MEMBER, 'for i in 1 2 3 4 5 6 7 8 9 10; do touch -c "$1"; sleep 0.3; done', lock,
                          stderr=subprocess.DEVNULL)
        self.addCleanup(toucher.wait)
        self.addCleanup(toucher.kill)
        time.sleep(1)
        self.assertEqual(tool("--velto-signout", env=env, timeout=30), (0, NO_RECORD, ""))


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
