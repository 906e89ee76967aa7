"""The self-update through the real shell: a page streams an installer in base64 pieces, gets
progress events, and the install launches only what the configured publisher signed."""

import base64
import hashlib
import json
import os
import shutil
import stat
import subprocess
import sys
import time

import harness
import update_fixtures

PROGRESS = "velto://update-progress"


def stream_js(filename, total, pieces):
    """Page code: listen to progress, begin, send every piece; returns the replies and events."""
    return """
const api = window.__WEFT__;
const events = [];
await api.event.listen(%(event)s, (m) => events.push(m && m.payload !== undefined ? m.payload : m));
const begin = await __probe.call("velto_update_begin", %(begin)s);
const replies = [];
for (const data of %(pieces)s) replies.push(await __probe.call("velto_update_chunk", {data}));
for (let i = 0; i < 100 && events.length < replies.filter((r) => r.ok).length; i++)
  await new Promise((r) => setTimeout(r, 50));
return {begin, replies, events};
""" % {"event": json.dumps(PROGRESS), "pieces": json.dumps(pieces),
       "begin": json.dumps({"filename": filename, **({} if total is None else {"total": total})})}


# An opener stand-in that waits for the test's word, then records what it was handed: owner,
# mode, link count and digest of the file.
RECORDING_OPENER = r"""#!%(python)s
import hashlib, json, os, sys, time
deadline = time.monotonic() + 20
while not os.path.exists(%(go)r) and time.monotonic() < deadline:
    time.sleep(0.05)
st = os.stat(sys.argv[1])
with open(sys.argv[1], "rb") as f:
    digest = hashlib.sha256(f.read()).hexdigest()
with open(%(record)r + ".tmp", "w") as f:
    json.dump({"path": sys.argv[1], "uid": st.st_uid, "mode": st.st_mode & 0o7777, "links": st.st_nlink,
               "sha256": digest}, f)
os.rename(%(record)r + ".tmp", %(record)r)
"""

# A process of another user that creates (or opens) a file, keeps it open and, told to on its
# standard input, rewrites it through that descriptor.
KEEPS_OPEN = r"""
import os, sys
os.umask(0)
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o666)
print("open", flush=True)
sys.stdin.readline()
os.pwrite(fd, b"unsigned bytes", 0)
print("rewritten", flush=True)
"""


def as_nobody(*cmd):
    return ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", *cmd]


def pieces_of(data, size):
    return [base64.b64encode(data[i:i + size]).decode() for i in range(0, len(data), size)]


class Update(harness.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.publisher = update_fixtures.Publisher()

    @classmethod
    def tearDownClass(cls):
        cls.publisher.close()

    def setUp(self):
        super().setUp()
        self.mark = os.path.join(harness.env_tmp(), "mark-%s" % self._testMethodName)
        if os.path.exists(self.mark):
            os.unlink(self.mark)
        self.folder = os.path.join(harness.child_env()["TMPDIR"], "velto-update")
        self.shell = harness.start_shell(env={"VELTO_TEST_MARK": self.mark})
        self.page = self.platform.wait_page(lambda r: r["url"] == harness.PANEL_URL)

    def assertLaunchedFrom(self, reply, name):
        """The install answered the file it launched: `name` in a private folder of its own in
        the update folder."""
        self.assertTrue(reply["ok"], reply)
        path = reply["value"]
        self.assertEqual(os.path.basename(path), name)
        self.assertEqual(os.path.dirname(os.path.dirname(path)), self.folder)
        self.assertEqual(os.stat(os.path.dirname(path)).st_mode & 0o777, 0o700)

    def stream(self, filename, data, total, piece=3000):
        return self.platform.run_js(self.page, stream_js(filename, total, pieces_of(data, piece)), timeout=60)

    def test_streams_with_progress_and_launches_a_signed_appimage(self):
        data = self.publisher.appimage("x", sign_with=self.publisher.trusted)
        got = self.stream("C:\\Downloads\\Velto Setup (2).AppImage", data, len(data))
        path = os.path.join(self.folder, "VeltoSetup2.AppImage")
        self.assertEqual(got["begin"], {"ok": True, "value": path})
        received = [r["value"] for r in got["replies"]]
        self.assertEqual(received[-1], len(data))
        self.assertEqual([e["received"] for e in got["events"]], received)
        for e in got["events"]:
            self.assertEqual(list(e), ["received", "total", "percent"], "keys in the payload's own order")
            self.assertEqual(e["total"], len(data))
            self.assertEqual(e["percent"], min(100, int(e["received"] * 100 / len(data) + 0.5)))
        self.assertEqual(got["events"][-1]["percent"], 100)

        reply = self.platform.invoke(self.page, "velto_update_install", {})
        self.assertLaunchedFrom(reply, "VeltoSetup2.AppImage")
        self.assertTrue(self.shell.alive(), "the shell answers before it exits")
        harness.wait_for(lambda: os.path.exists(self.mark), 20, what="the installer's start")
        self.assertEqual(self.shell.wait(timeout=20), 0)

    def test_signed_deb_goes_to_the_desktop_opener(self):
        opener = harness.stub_program("xdg-open")
        data = self.publisher.deb(sign_with=self.publisher.trusted)
        got = self.stream("velto_2.0_amd64.deb", data, None, piece=1000)
        self.assertTrue(all(e["percent"] == -1 and e["total"] == 0 for e in got["events"]), got["events"])
        reply = self.platform.invoke(self.page, "velto_update_install", {})
        self.assertLaunchedFrom(reply, "velto_2.0_amd64.deb")
        self.assertEqual(opener.wait_calls(1)[0]["argv"], [reply["value"]])
        self.assertEqual(self.shell.wait(timeout=20), 0)

    def test_a_begin_after_the_install_cannot_reach_the_launched_file(self):
        # The opener reads the package a while after the answer; the page begins the same name
        # again and sends other bytes during the 0.9 s before the shell exits.
        opener = harness.stub_program("xdg-open", sleep=1)
        data = self.publisher.deb(sign_with=self.publisher.trusted)
        self.stream("velto.deb", data, len(data))
        got = self.platform.run_js(self.page, """
const install = await __probe.call("velto_update_install", {});
const begin = await __probe.call("velto_update_begin", {filename: "velto.deb"});
const chunk = await __probe.call("velto_update_chunk", {data: %s});
return {install, begin, chunk};
""" % json.dumps(base64.b64encode(b"unsigned bytes").decode()), timeout=30)
        reply = got["install"]
        self.assertTrue(reply["ok"], reply)
        self.assertEqual(opener.wait_calls(1)[0]["argv"], [reply["value"]])
        with open(reply["value"], "rb") as f:
            self.assertEqual(f.read(), data, "the launched file is the one that was checked")
        self.assertLaunchedFrom(reply, "velto.deb")
        self.assertEqual(got["begin"], {"ok": True, "value": os.path.join(self.folder, "velto.deb")})
        self.assertEqual(got["chunk"], {"ok": True, "value": 14})
        self.assertEqual(self.shell.wait(timeout=20), 0)

    def test_an_update_folder_of_another_user_does_not_block_updates(self):
        # The temporary folder is shared, like /tmp: another user took the name first.
        tmp = os.path.dirname(self.folder)
        os.chmod(tmp, 0o1777)
        shutil.rmtree(self.folder, ignore_errors=True)
        self.addCleanup(shutil.rmtree, self.folder, True)
        subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                        "mkdir", "-m", "0755", self.folder], check=True)
        self.assertEqual(os.stat(self.folder).st_uid, 65534)
        data = self.publisher.appimage("x", sign_with=self.publisher.trusted)
        got = self.stream("Velto.AppImage", data, len(data))
        self.assertTrue(got["begin"]["ok"], got["begin"])
        own = os.path.dirname(got["begin"]["value"])
        self.assertNotEqual(own, self.folder)
        self.assertEqual(os.path.dirname(own), tmp)
        st = os.lstat(own)
        self.assertEqual((st.st_uid, st.st_mode & 0o7777), (os.getuid(), 0o700))
        self.assertEqual(os.listdir(self.folder), [])
        reply = self.platform.invoke(self.page, "velto_update_install", {})
        self.assertTrue(reply["ok"], reply)
        self.assertEqual(os.path.dirname(os.path.dirname(reply["value"])), own)
        harness.wait_for(lambda: os.path.exists(self.mark), 20, what="the installer's start")
        self.assertEqual(self.shell.wait(timeout=20), 0)

    def open_update_folder(self):
        """The update folder as a session left it open to everybody: the shell tightens it."""
        os.chmod(os.path.dirname(self.folder), 0o1777)
        os.makedirs(self.folder, exist_ok=True)
        os.chmod(self.folder, 0o777)

    def test_another_users_file_at_the_uploads_name_is_replaced_by_our_own(self):
        self.open_update_folder()
        name = "velto-2.1.deb"
        theirs = os.path.join(self.folder, name)
        other = subprocess.Popen(as_nobody(sys.executable, "-c", KEEPS_OPEN, theirs), stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True)
        self.addCleanup(other.wait, 10)
        self.addCleanup(other.kill)
        self.assertEqual(other.stdout.readline().strip(), "open")
        self.assertEqual(os.stat(theirs).st_uid, 65534)
        go, record = os.path.join(harness.env_tmp(), "opener-go"), os.path.join(harness.env_tmp(), "opener-record")
        opener = harness.Stub("xdg-open")
        with open(opener.path, "w") as f:
            f.write(RECORDING_OPENER % {"python": sys.executable, "go": go, "record": record})
        os.chmod(opener.path, 0o755)

        data = self.publisher.deb(sign_with=self.publisher.trusted)
        got = self.stream(name, data, len(data))
        self.assertEqual(got["begin"], {"ok": True, "value": theirs})
        st = os.stat(theirs)
        self.assertEqual((st.st_uid, st.st_mode & 0o7777), (os.getuid(), 0o600), "their file was taken over")
        reply = self.platform.invoke(self.page, "velto_update_install", {})
        self.assertLaunchedFrom(reply, name)
        other.stdin.write("now\n")
        other.stdin.flush()
        self.assertEqual(other.stdout.readline().strip(), "rewritten")
        open(go, "w").close()
        seen = harness.wait_for(lambda: os.path.exists(record) and json.load(open(record)), 20, what="the opener")
        self.assertEqual(seen, {"path": reply["value"], "uid": os.getuid(), "mode": 0o600, "links": 1,
                                "sha256": hashlib.sha256(data).hexdigest()})
        self.assertEqual(self.shell.wait(timeout=20), 0)

    def test_a_fifo_at_the_uploads_name_never_blocks_the_shell(self):
        self.open_update_folder()
        fifo = os.path.join(self.folder, "velto-2.2.deb")
        subprocess.run(as_nobody("mkfifo", "-m", "0666", fifo), check=True)
        got = self.platform.run_js(self.page, """
const begin = await __probe.call("velto_update_begin", {filename: "velto-2.2.deb"});
const chunk = await __probe.call("velto_update_chunk", {data: "QUJD"});
return {begin, chunk};
""", timeout=15)
        self.assertEqual(got, {"begin": {"ok": True, "value": fifo}, "chunk": {"ok": True, "value": 3}})
        st = os.lstat(fifo)
        self.assertTrue(stat.S_ISREG(st.st_mode))
        self.assertEqual(st.st_uid, os.getuid())
        with open(fifo, "rb") as f:
            self.assertEqual(f.read(), b"ABC")
        self.assertEqual(os.stat(self.folder).st_mode & 0o777, 0o700)

    def test_a_second_install_starts_the_checked_copy_again(self):
        opener = harness.stub_program("xdg-open")
        data = self.publisher.deb(sign_with=self.publisher.trusted)
        self.stream("velto.deb", data, len(data))
        got = self.platform.run_js(self.page, """
const first = await __probe.call("velto_update_install", {});
const second = await __probe.call("velto_update_install", {});
return {first, second};
""", timeout=30)
        self.assertLaunchedFrom(got["first"], "velto.deb")
        self.assertEqual(got["second"], got["first"])
        self.assertEqual([c["argv"] for c in opener.wait_calls(2)], [[got["first"]["value"]]] * 2)
        self.assertEqual(self.shell.wait(timeout=20), 0)

    def test_refused_installs_launch_nothing_and_keep_the_download(self):
        opener = harness.stub_program("xdg-open")
        p = self.publisher
        cases = [
            ("unsigned.AppImage", p.appimage("u"), None, "The installer is not signed; it was not started."),
            ("foreign.AppImage", p.appimage("f", sign_with=p.other), None,
             "The installer is not signed by the update publisher; it was not started."),
            ("foreign.deb", p.deb(sign_with=p.other), None,
             "The installer is not signed by the update publisher; it was not started."),
            ("setup.exe", b"MZ" + b"\0" * 100, None,
             "Installers of this kind cannot be verified here; the installer was not started."),
            # Signed bytes in another form: a member boundary moved, the signature still holds.
            ("moved.deb", p.deb(sign_with=p.trusted, craft=lambda m: (
                m[1].__setitem__(1, m[1][1] + m[2][1][:6]), m[2].__setitem__(1, m[2][1][6:]))),
             None, "The installer file is malformed; it was not started."),
            ("entry0.AppImage", update_fixtures.sig_key_in_entry_zero(p.appimage("e", sign_with=p.trusted)),
             None, "The installer file is malformed; it was not started."),
            ("text.deb", p.deb(sign_with=p.trusted, textmode=True), None,
             "The installer's signature is a text signature, which does not bind its bytes; it was not started."),
            ("dynstr.AppImage", p.appimage_key_over(".dynstr", p.trusted), None,
             "The installer file is malformed; it was not started."),
            ("short.deb", p.deb(sign_with=p.trusted), 10 ** 9, "size mismatch"),
        ]
        for name, data, total, error in cases:
            with self.subTest(name=name):
                got = self.stream(name, data, total)
                self.assertTrue(got["begin"]["ok"], got["begin"])
                reply = self.platform.invoke(self.page, "velto_update_install", {})
                self.assertEqual(reply, {"ok": False, "error": error})
                self.assertTrue(os.path.exists(os.path.join(self.folder, name)))
        # A file changed on disk after it was received.
        with open(os.path.join(self.folder, "short.deb"), "ab") as f:
            f.write(b"more")
        self.assertEqual(self.platform.invoke(self.page, "velto_update_install", {}),
                         {"ok": False, "error": "incomplete download"})
        time.sleep(1.5)
        self.assertTrue(self.shell.alive())
        self.assertEqual(opener.calls(), [])
        self.assertFalse(os.path.exists(self.mark))

    def test_bad_input_stays_in_the_folder_and_never_crashes(self):
        inv = lambda cmd, args: self.platform.invoke(self.page, cmd, args)
        outside = os.path.join(harness.env_tmp(), "escape.deb")
        for filename in ("../../escape.deb", "..\\..\\escape.deb", "/" + outside.lstrip("/"),
                         "%2e%2e%2fescape.deb", "escape.deb\0.txt"):
            with self.subTest(filename=filename):
                r = inv("velto_update_begin", {"filename": filename})
                if r["ok"]:
                    self.assertEqual(os.path.dirname(r["value"]), self.folder)
        self.assertFalse(os.path.exists(outside))
        refused = [
            ("velto_update_begin", {"filename": "dir/"}, "bad installer name"),
            ("velto_update_begin", {"filename": "a" * 200 + ".deb"}, "bad installer name"),
            ("velto_update_begin", {"filename": "x.zip"}, "unsupported installer kind"),
            ("velto_update_chunk", {"data": "QQ!"}, "bad base64"),
            ("velto_update_chunk", {"data": "-_-_"}, "bad base64"),
        ]
        for cmd, args, error in refused:
            with self.subTest(cmd=cmd, args=args):
                self.assertEqual(inv(cmd, args), {"ok": False, "error": error})
        for cmd, args in (("velto_update_begin", {}), ("velto_update_begin", {"filename": 5}),
                          ("velto_update_begin", {"filename": "a.deb", "total": -1}),
                          ("velto_update_begin", {"filename": "a.deb", "total": 1.5}),
                          ("velto_update_begin", {"filename": "a.deb", "total": "8"}),
                          ("velto_update_chunk", {"data": None}), ("velto_update_chunk", {"data": [1]})):
            with self.subTest(cmd=cmd, args=args):
                r = inv(cmd, args)
                self.assertFalse(r["ok"], r)
        # A big piece of garbage after a good begin.
        self.assertTrue(inv("velto_update_begin", {"filename": "a.deb", "total": 8})["ok"])
        self.assertEqual(inv("velto_update_chunk", {"data": "A" * 100000 + "\u00e9"}),
                         {"ok": False, "error": "bad base64"})
        self.assertEqual(inv("velto_update_chunk", {"data": "QUFBQUFBQUFB"}), {"ok": True, "value": 9})
        self.assertEqual(inv("velto_update_install", {}), {"ok": False, "error": "size mismatch"})
        self.assertTrue(self.shell.alive())
        self.assertEqual(sorted(os.listdir(os.path.dirname(self.folder))).count("escape.deb"), 0)
        self.assertEqual(os.stat(self.folder).st_mode & 0o777, 0o700)


