"""The browsing-data folders (cookies, storage, cache) are the user's alone: another local user
can neither list them nor read the cookies."""

import os
import shutil
import stat
import subprocess

import harness

APP_ID = "io.velto.desktop.mirel-desk"
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def as_nobody(*cmd):
    return subprocess.run(NOBODY + list(cmd), stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=10)


class BrowsingData(harness.TestCase):
    def setUp(self):
        super().setUp()
        env = harness.child_env()
        self.data = os.path.join(env["XDG_DATA_HOME"], APP_ID)
        self.cache = os.path.join(env["XDG_CACHE_HOME"], APP_ID)
        # A home that others may enter, as on a usual desktop: only the folders' own modes guard them.
        for path in (harness.env().tmp, harness.env().home):
            mode = stat.S_IMODE(os.stat(path).st_mode)
            os.chmod(path, 0o755)
            self.addCleanup(os.chmod, path, mode)

    def test_folders_are_private(self):
        def fresh():
            for d in (self.data, self.cache):
                shutil.rmtree(d, ignore_errors=True)

        def left_open_by_an_older_version():
            fresh()
            for d in (self.data, self.cache):
                os.makedirs(d, mode=0o755)
                os.chmod(d, 0o755)
            with open(os.path.join(self.data, "cookies.sqlite"), "wb"):
                pass
            os.chmod(os.path.join(self.data, "cookies.sqlite"), 0o644)

        for prepare in (fresh, left_open_by_an_older_version):
            with self.subTest(prepare.__name__):
                prepare()
                mark = self.platform.last_report_id()
                shell = harness.start_shell()
                own = self.platform.wait_page(lambda r: r["url"] == harness.PANEL_URL, after=mark, timeout=60)
                self.platform.run_js(own, 'document.cookie = "session=secret; max-age=3600; secure"; return true;')
                cookies = os.path.join(self.data, "cookies.sqlite")
                harness.wait_for(lambda: os.path.exists(cookies) and os.path.getsize(cookies) > 0, 20,
                                 what="the cookie store")
                r = as_nobody("cat", cookies)
                self.assertEqual((r.returncode != 0, r.stdout), (True, b""), "another user read the cookies")
                for d in (self.data, self.cache):
                    self.assertNotEqual(as_nobody("ls", d).returncode, 0, d)
                    self.assertEqual(stat.S_IMODE(os.stat(d).st_mode), 0o700, d)
                # The user's own shell still uses them.
                self.assertEqual(self.platform.invoke(own, "velto_app_ready"), {"ok": True, "value": None})
                shell.stop()


if __name__ == "__main__":
    import unittest
    unittest.main()
