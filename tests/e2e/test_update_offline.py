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


def left_offline_page(window, timeout=10):
    """Whether the window stops showing the offline page within `timeout` seconds."""
    try:
        return harness.wait_for(lambda: not shows_offline_page(window), timeout, interval=0.5, what="")
    except TimeoutError:
        return False


def screenshot_rgb(window):
    """The window's client area as (width, height, rows of (r, g, b))."""
    shot = window.screenshot("offline-icon")
    ppm = subprocess.run(["convert", shot, "-depth", "8", "ppm:-"], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, timeout=60).stdout
    m = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", ppm)
    width, height = int(m.group(1)), int(m.group(2))
    data = ppm[m.end():]
    rows = [[tuple(data[(y * width + x) * 3:(y * width + x) * 3 + 3]) for x in range(width)] for y in range(height)]
    return width, height, rows


def icon_colours(window):
    """The colours inside the box of the page's first element, the satellite: the first band of
    rows, from the top, that holds anything but the background in the middle half of the
    width, where the centred page has its content (the window's edges may carry other marks)."""
    width, height, rows = screenshot_rgb(window)
    band = []
    for row in (r[width // 4:width * 3 // 4] for r in rows):
        if any(p != OFFLINE_BACKGROUND for p in row):
            band.append(row)
        elif band:
            break
    xs = [x for row in band for x, p in enumerate(row) if p != OFFLINE_BACKGROUND]
    return {p for row in band for p in row[min(xs):max(xs) + 1]} if xs else set()


def drawn_in_colour(colours):
    """Whether the colours hold more than the background, the text colour and their blends
    (the outline of an empty box for a missing glyph is drawn in the text colour)."""
    text = (0xe6, 0xed, 0xf6)
    def off_the_blend(p):
        t = [(p[i] - OFFLINE_BACKGROUND[i]) / (text[i] - OFFLINE_BACKGROUND[i]) for i in range(3)]
        return max(t) - min(t) > 0.1
    return any(off_the_blend(p) for p in colours)


class OfflinePage(harness.TestCase):
    def test_shown_while_the_platform_is_down_and_left_when_it_is_back(self):
        self.platform.stop()
        shell = harness.start_shell()
        win = shell.window()
        harness.wait_for(lambda: shows_offline_page(win), 30, interval=0.5, what="the offline page")
        # The satellite is drawn by a colour font, not as an empty box in the text colour.
        colours = icon_colours(win)
        self.assertGreater(len(colours), 1, "the icon's box is all one colour")
        self.assertTrue(drawn_in_colour(colours), "the icon is drawn in the text colour only: %d colours" % len(colours))
        self.platform.start()
        # The page retries every 10 s, always with the start address.
        load = self.platform.wait_page(lambda r: r["url"] == harness.PANEL_URL, timeout=40)
        # The page's load report can reach us before its first frame is on the screen.
        self.assertTrue(left_offline_page(win), "the offline page is still shown")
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
