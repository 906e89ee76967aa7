"""Downloads that any page starts, a foreign one included: saved in the user's download folder
beside the files there, never over them, never anywhere else, and nothing half-written left
under the final name."""

import json
import os
import shutil
import time
import urllib.parse

import harness

FOREIGN = "https://foreign.example/downloads"
REPORT = b"%PDF-1.4 the user's own report\n"


class Downloads(harness.TestCase):
    def setUp(self):
        super().setUp()
        self.home = harness.env().home
        self.folder = os.path.join(self.home, "Downloads")
        self.dirs_file = os.path.join(harness.child_env()["XDG_CONFIG_HOME"], "user-dirs.dirs")
        self.addCleanup(self.forget_folder)

    def forget_folder(self):
        shutil.rmtree(self.folder, ignore_errors=True)
        if os.path.exists(self.dirs_file):
            os.remove(self.dirs_file)

    def set_download_folder(self, value, make=True):
        # The line as xdg-user-dirs writes it.
        with open(self.dirs_file, "w") as f:
            f.write('XDG_DOWNLOAD_DIR="%s"\n' % value)
        if make:
            os.makedirs(self.folder, exist_ok=True)

    def listing(self):
        out = {}
        for name in os.listdir(self.folder):
            with open(os.path.join(self.folder, name), "rb") as f:
                out[name] = f.read()
        return out

    def wait_listing(self, expected, timeout=30):
        try:
            harness.wait_for(lambda: self.listing() == expected, timeout, what="the download folder")
        except TimeoutError:
            self.assertEqual(self.listing(), expected)

    def foreign_page(self):
        mark = self.platform.last_report_id()
        shell = harness.start_shell()
        own = self.platform.wait_page(lambda r: r["url"] == harness.PANEL_URL, after=mark, timeout=60)
        mark = self.platform.last_report_id()
        self.platform.run_js(own, "setTimeout(() => { location.href = %s; }, 20); return true;" % json.dumps(FOREIGN))
        return shell, self.platform.wait_page(lambda r: r["url"] == FOREIGN, after=mark, timeout=30)

    def serve(self, path, disposition, body, **kw):
        self.platform.route(path, host="foreign.example", body=body, content_type="application/octet-stream",
                            headers={"Content-Disposition": disposition}, **kw)

    def download(self, page, path):
        # A drive-by download from a hidden frame; the page itself stays and keeps polling.
        self.platform.run_js(page, """
            const f = document.createElement("iframe");
            f.style.display = "none";
            f.src = %s;
            document.body.appendChild(f);
            return true;""" % json.dumps(path))

    def download_as(self, page, path, name):
        # A link with a download attribute: the page names the file itself.
        self.platform.run_js(page, """
            const a = document.createElement("a");
            a.href = %s;
            a.download = %s;
            document.body.appendChild(a);
            a.click();
            return true;""" % (json.dumps(path), json.dumps(name)))

    def test_a_foreign_download_never_replaces_a_file(self):
        self.set_download_folder("$HOME/Downloads")
        with open(os.path.join(self.folder, "report.pdf"), "wb") as f:
            f.write(REPORT)
        shell, page = self.foreign_page()
        self.serve("/files/report.pdf", 'attachment; filename="report.pdf"', b"attacker's first\n")
        self.download(page, "/files/report.pdf")
        self.wait_listing({"report.pdf": REPORT, "report (1).pdf": b"attacker's first\n"})
        self.serve("/files/report.pdf", 'attachment; filename="report.pdf"', b"attacker's second\n")
        self.download(page, "/files/report.pdf")
        self.wait_listing({"report.pdf": REPORT, "report (1).pdf": b"attacker's first\n",
                           "report (2).pdf": b"attacker's second\n"})
        self.assertTrue(shell.alive())

    def test_names_are_cleaned(self):
        # What the server's header or the link's download attribute suggests -> the saved name.
        long_stem = "\u0434" * 150  # 300 bytes
        cases = [
            ("header", 'attachment; filename=".bashrc"', "bashrc"),
            ("header", 'attachment; filename="../../.profile"', "profile"),
            ("header", "attachment; filename*=UTF-8''..%2F..%2Frun-me.sh", "run-me.sh"),
            ("header", "attachment; filename*=UTF-8''a%01b%1Fc%7F.txt", "a_b_c_.txt"),
            ("header", 'attachment; filename="x.desktop"', "x.desktop"),
            ("header", "attachment; filename*=UTF-8''" + urllib.parse.quote(long_stem + ".pdf"),
             "\u0434" * 125 + ".pdf"),
            # The same again: the copy's number still fits in a name.
            ("header", "attachment; filename*=UTF-8''" + urllib.parse.quote(long_stem + ".pdf"),
             "\u0434" * 123 + " (1).pdf"),
            ("attribute", "..\\..\\.config\\autostart\\x.desktop", "config_autostart_x.desktop"),
            ("attribute", "\x07bell\x1b[31m\u0085.sh", "_bell_[31m_.sh"),
            ("attribute", " . .hidden. ", "hidden"),
        ]
        self.set_download_folder("$HOME/Downloads")
        shell, page = self.foreign_page()
        expected = {}
        for i, (how, suggested, name) in enumerate(cases):
            body = ("file %d\n" % i).encode()
            if how == "header":
                self.serve("/files/%d" % i, suggested, body)
                self.download(page, "/files/%d" % i)
            else:
                self.platform.route("/files/%d" % i, host="foreign.example", body=body,
                                    content_type="application/octet-stream")
                self.download_as(page, "/files/%d" % i, suggested)
            expected[name] = body
            self.wait_listing(expected)
        self.assertEqual(sorted(os.listdir(self.home)), sorted([".local", ".cache", ".config", "Downloads"]))

    def test_no_download_folder_no_file(self):
        # No folder configured; the home folder as download folder (what xdg-user-dirs writes
        # when there is none); a configured folder that does not exist.
        for value, make in ((None, False), ("$HOME/", False), ("$HOME", False), ("$HOME/Downloads", False)):
            with self.subTest(folder=value):
                self.forget_folder()
                if value is not None:
                    self.set_download_folder(value, make=make)
                before = sorted(os.listdir(self.home))
                shell, page = self.foreign_page()
                self.addCleanup(shell.stop)
                self.serve("/files/run-me.sh", 'attachment; filename="run-me.sh"', b"#!/bin/sh\necho owned\n")
                self.download(page, "/files/run-me.sh")
                self.platform.wait_request(lambda r: True, path="/files/run-me.sh", timeout=20)
                shell.wait_output(r"download refused: no download folder")
                time.sleep(2)
                found = [os.path.join(d, f) for d, _, files in os.walk(self.home) for f in files if f == "run-me.sh"]
                self.assertEqual(found, [])
                self.assertEqual(sorted(os.listdir(self.home)), before)
                self.assertTrue(shell.alive())
                self.assertEqual(self.platform.run_js(page, "return location.href;"), FOREIGN)
                shell.stop()

    def test_a_failed_download_leaves_nothing_under_its_name(self):
        self.set_download_folder("$HOME/Downloads")
        with open(os.path.join(self.folder, "report.pdf"), "wb") as f:
            f.write(REPORT)
        shell, page = self.foreign_page()
        big = bytes(range(256)) * 4096
        self.serve("/files/big.bin", 'attachment; filename="big.bin"', big, stall_body=60)
        self.download(page, "/files/big.bin")
        self.platform.wait_request(lambda r: True, path="/files/big.bin", timeout=20)
        # Half of it has come: it is on disk, but not under its name.
        harness.wait_for(lambda: len(os.listdir(self.folder)) > 1, 20, what="the download under way")
        self.assertNotIn("big.bin", os.listdir(self.folder))
        try:
            self.platform.stop()  # cuts the connection in the middle of the body
            self.wait_listing({"report.pdf": REPORT})
            time.sleep(2)
            self.assertEqual(self.listing(), {"report.pdf": REPORT})
        finally:
            self.platform.start()
        self.assertTrue(shell.alive())


if __name__ == "__main__":
    import unittest
    unittest.main()
