"""Following a shared sign-out made elsewhere: the watcher thread and the focus handler of the
real shell's main window."""

import os
import time

import harness
from signin_shell import (ELSEWHERE, Shell, clear_records, last_request_id, now_ms, page_requests, quiet_for,
                          set_cookie, wait_main_page)


class SignedOutElsewhere(harness.TestCase):
    def setUp(self):
        super().setUp()
        clear_records()

    def open_shell(self, baseline=None):
        shell = Shell()
        if baseline is not None:
            shell.write_stamp("%d\n" % baseline)
        shell.start()
        self.addCleanup(shell.stop)
        self.addCleanup(shell.check_log, self)
        shell.wait_line("start: own sign-in (no-record)")
        return shell, wait_main_page(self.platform)

    def open_extra_window(self, page, label):
        url = harness.PANEL_URL + "&window=" + label
        r = self.platform.invoke(page, "velto_open_window", {"url": url, "label": label, "title": "extra"})
        self.assertEqual(r, {"ok": True, "value": None})
        return self.platform.wait_page(lambda rep: rep["url"] == url)

    def main_window(self, shell):
        return harness.wait_for(lambda: next((w for w in shell.proc.windows() if w.title() != "extra"), None),
                                timeout=30, what="the main window")

    def test_newer_stamp_clears_cookies_and_reloads_the_start_address_once(self):
        baseline = now_ms() - 10000
        shell, page = self.open_shell(baseline)
        set_cookie(self.platform, page)

        # Not newer: the baseline itself, a smaller stamp, a garbled file, no file.
        for text in ("%d\n" % baseline, "%d\n" % (baseline - 1), "garbage\n", "+\n", None):
            with self.subTest(repr(text)):
                if text is None:
                    os.unlink(shell.stamp_path)
                else:
                    shell.write_stamp(text)
                self.assertEqual(quiet_for(shell, ELSEWHERE, 2), 0)

        mark = self.platform.last_report_id()
        since = last_request_id(self.platform)
        shell.write_stamp("%d\n" % (baseline + 1))
        shell.wait_line(ELSEWHERE, timeout=10)
        load = wait_main_page(self.platform, after=mark)
        reloads = page_requests(self.platform, after_id=since)
        self.assertEqual([r["cookies"] for r in reloads], [{}], "the reload carries no old cookie")
        self.assertEqual(self.platform.run_js(load, "return document.cookie"), "")
        self.assertEqual(quiet_for(shell, ELSEWHERE, 3.5), 0, "one stamp, one sign-out")
        self.assertEqual(shell.count(ELSEWHERE), 1)

    def test_watcher_goes_on_when_the_first_page_commits_late(self):
        # The first looks find no page yet (the panel answers after 4 s): that is no gone webview.
        self.platform.page(harness.PANEL_PATH, stall_headers=4, times=1)
        shell, page = self.open_shell()
        set_cookie(self.platform, page)
        time.sleep(2)
        mark = self.platform.last_report_id()
        shell.write_stamp("%d\n" % now_ms())
        shell.wait_line(ELSEWHERE, timeout=10)
        load = wait_main_page(self.platform, after=mark)
        self.assertEqual(self.platform.run_js(load, "return document.cookie"), "")

    def test_focus_gain_acts_before_the_watcher(self):
        shell, page = self.open_shell()
        self.open_extra_window(page, "velto-zorvat-focus")
        main = self.main_window(shell)
        extra = harness.wait_for(lambda: next((w for w in shell.proc.windows() if w.title() == "extra"), None),
                                 timeout=30, what="the extra window")
        extra.activate()
        harness.wait_for(extra.focused, timeout=10, what="focus on the extra window")

        # The watcher acts first while the main window has no focus; its next look is 1.5 s later.
        shell.write_stamp("%d\n" % now_ms())
        acted = shell.wait_line(ELSEWHERE, timeout=10)
        time.sleep(0.1)
        shell.write_stamp("%d\n" % (now_ms() + 1))
        main.activate()
        focused = shell.wait_line(ELSEWHERE, timeout=10, count=2)
        self.assertLess(focused - acted, 1.2, "the focus gain ran the check, not the watcher's next round")
        self.assertEqual(quiet_for(shell, ELSEWHERE, 3.5), 0, "the watcher found the stamp already seen")

    def test_watcher_ends_with_the_main_window(self):
        shell, page = self.open_shell()
        self.open_extra_window(page, "velto-zorvat-stay")
        main = self.main_window(shell)
        # First the watcher is seen alive: it acts on a newer stamp while the extra window
        # has the focus, so no focus gain of the main window can have done it.
        mark = self.platform.last_report_id()
        shell.write_stamp("%d\n" % now_ms())
        shell.wait_line(ELSEWHERE, timeout=5)
        page = wait_main_page(self.platform, after=mark)
        self.assertEqual(self.platform.invoke(page, "velto_window_ctl", {"op": "close"}), {"ok": True, "value": None})
        harness.wait_for(lambda: main not in shell.proc.windows(), timeout=20, what="the main window to close")
        # The next look without a newer stamp finds no main webview and ends the thread: a
        # stamp written after that is never seen.
        time.sleep(3.5)
        shell.write_stamp("%d\n" % (now_ms() + 1))
        self.assertEqual(quiet_for(shell, ELSEWHERE, 4), 0)
        self.assertTrue(shell.proc.alive(), "the extra window keeps the shell running")
