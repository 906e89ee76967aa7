"""The offline page in the real shell: the main window shows it while the platform is down and
goes back to the start address when it is up again; cancelled loads and extra windows keep
WebKit's own behaviour."""

import re
import subprocess
import time

import harness

OFFLINE_BACKGROUND = (0x0b, 0x12, 0x20)


def pixel(window, x=12, y=12):
    """The colour at (x, y) of the window's client area."""
    shot = window.screenshot("offline-probe")
    out = subprocess.run(["convert", shot, "-format", "%%[pixel:p{%d,%d}]" % (x, y), "info:"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60).stdout
    m = re.search(r"\((\d+),(\d+),(\d+)", out)
    return tuple(int(v) for v in m.groups()) if m else None


def shows_offline_page(window):
    return pixel(window) == OFFLINE_BACKGROUND


class OfflinePage(harness.TestCase):
    def test_shown_while_the_platform_is_down_and_left_when_it_is_back(self):
        self.platform.stop()
        shell = harness.start_shell()
        win = shell.window()
        harness.wait_for(lambda: shows_offline_page(win), 30, interval=0.5, what="the offline page")
        self.platform.start()
        # The page retries every 10 s, always with the start address.
        load = self.platform.wait_page(lambda r: r["url"] == harness.PANEL_URL, timeout=40)
        self.assertFalse(shows_offline_page(win))
        self.assertEqual(load["values"]["__VT_PANEL_URL"], harness.PANEL_URL)

    def test_a_retry_that_answers_slowly_is_waited_for(self):
        self.platform.stop()
        shell = harness.start_shell()
        win = shell.window()
        harness.wait_for(lambda: shows_offline_page(win), 30, interval=0.5, what="the offline page")
        # The first retry fails while the platform is still down; the page shown again tries
        # once more, and that retry takes longer than the 10 s between tries.
        time.sleep(12)
        self.platform.page("/app/mirel-desk", stall_headers=13)
        self.platform.start()
        load = self.platform.wait_page(lambda r: r["url"] == harness.PANEL_URL, timeout=45)
        self.assertEqual(load["values"]["__VT_PANEL_URL"], harness.PANEL_URL)
        self.assertEqual(len(self.platform.requests(host=harness.PANEL_HOST, path="/app/mirel-desk")), 1,
                         "one retry at a time")

    def test_a_failed_navigation_comes_back_to_the_start_address(self):
        shell = harness.start_shell()
        win = shell.window()
        first = self.platform.wait_page(lambda r: r["url"] == harness.PANEL_URL)
        self.platform.run_js(first, "setTimeout(() => { location.href = 'https://%s/'; }, 0); return 1;"
                             % harness.env().env.get("VELTO_TEST_CLOSED_HOST", "closed.velto.io"))
        harness.wait_for(lambda: shows_offline_page(win), 30, interval=0.5, what="the offline page")
        self.platform.wait_page(lambda r: r["url"] == harness.PANEL_URL, after=first["_id"], timeout=40)

    def test_a_cancelled_navigation_shows_no_offline_page(self):
        self.platform.route("/slow", stall_headers=60, body="late")
        shell = harness.start_shell()
        win = shell.window()
        load = self.platform.wait_page(lambda r: r["url"] == harness.PANEL_URL)
        # Stopped by the page, then taken over by another navigation.
        self.platform.run_js(load, "setTimeout(() => { location.href = '/slow'; setTimeout(() => window.stop(), 1500); }, 0); return 1;")
        self.platform.wait_request(lambda r: r["path"] == "/slow", timeout=20)
        harness.wait_for(lambda: self.platform.run_js(load, "return 'alive';", timeout=5) == "alive", 20,
                         what="the panel page after the stop")
        self.assertFalse(shows_offline_page(win))
        self.platform.run_js(load, "setTimeout(() => { location.href = '/slow?2'; setTimeout(() => { location.href = '/other'; }, 1500); }, 0); return 1;")
        other = self.platform.wait_page(lambda r: r["url"].endswith("/other"), after=load["_id"])
        self.assertFalse(shows_offline_page(win))
        self.assertTrue(other)

    def test_addresses_the_webview_will_not_show_leave_the_page_alone(self):
        shell = harness.start_shell()
        win = shell.window()
        load = self.platform.wait_page(lambda r: r["url"] == harness.PANEL_URL)
        self.platform.run_js(load, "window.__kept = 'state'; return 1;")
        # Not network failures: no offline page, and the panel keeps its state.
        for address in ("mailto:someone@velto.io", "tel:+982100000000", "velto-unknown:open?x=1"):
            self.platform.run_js(load, "setTimeout(() => { location.href = %r; }, 0); return 1;" % address)
            time.sleep(3)
            self.assertFalse(shows_offline_page(win), address)
            self.assertEqual(self.platform.run_js(load, "return window.__kept + ' ' + location.href;", timeout=5),
                             "state " + harness.PANEL_URL, address)
        self.assertTrue(shell.alive())

    def test_extra_windows_keep_webkits_own_error_page(self):
        shell = harness.start_shell()
        main = shell.window()
        load = self.platform.wait_page(lambda r: r["url"] == harness.PANEL_URL)
        reply = self.platform.invoke(load, "velto_open_window", {"url": "https://%s:%s/" % (harness.PANEL_HOST, harness.env().env.get("VELTO_TEST_CLOSED_PORT", "9")),
                                                                "label": "velto-zorvat-offline"})
        self.assertEqual(reply, {"ok": True, "value": None})
        extra = harness.wait_for(lambda: [w for w in shell.windows() if w != main], 20, what="the extra window")[0]
        harness.wait_for(lambda: pixel(extra) is not None and pixel(extra) != (0, 0, 0), 20, interval=0.5,
                         what="the extra window painted")
        time.sleep(3)
        self.assertFalse(shows_offline_page(extra))
        self.assertFalse(shows_offline_page(main))
