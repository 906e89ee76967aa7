"""The web processes run in the engine's sandbox: a page that took over one could not read the
user's files, the browsing data or reach the keyring's bus."""

import os

import harness

APP_ID = "io.velto.desktop.mirel-desk"


def web_processes(pid):
    out = []
    for p in harness.descendants(pid):
        try:
            with open("/proc/%d/cmdline" % p, "rb") as f:
                argv0 = f.read().split(b"\0")[0]
        except OSError:
            continue
        if argv0.endswith(b"WebKitWebProcess"):
            out.append(p)
    return out


class Sandbox(harness.TestCase):
    def test_web_process_sees_none_of_the_users_files(self):
        home = harness.env().home
        secret = os.path.join(home, "Documents", "secret.txt")
        os.makedirs(os.path.dirname(secret), exist_ok=True)
        with open(secret, "w") as f:
            f.write("private\n")
        self.addCleanup(os.remove, secret)
        shell = harness.start_shell()
        own = self.platform.wait_page(lambda r: r["url"] == harness.PANEL_URL, timeout=60)
        web = web_processes(shell.pid)
        self.assertTrue(web, "no web process below the shell")
        env = harness.child_env()
        # The cookies, the HTTP cache of every site, the session bus (and with it the keyring).
        private = [secret, os.path.join(env["XDG_DATA_HOME"], APP_ID, "cookies.sqlite"),
                   os.path.join(env["XDG_CACHE_HOME"], APP_ID, "WebKitCache"),
                   os.path.join(env["XDG_RUNTIME_DIR"], "bus")]
        for path in private:
            self.assertTrue(os.path.exists(path), path)
        for pid in web:
            root = "/proc/%d/root" % pid
            self.assertFalse(os.path.samestat(os.stat(root), os.stat("/")), "web process %d has the shell's root" % pid)
            for path in private:
                self.assertFalse(os.path.exists(root + path), "web process %d sees %s" % (pid, path))
        # And the page still works: it loaded, it calls the shell.
        self.assertEqual(self.platform.invoke(own, "velto_app_ready"), {"ok": True, "value": None})


if __name__ == "__main__":
    import unittest
    unittest.main()
