"""The shell's start: the main window, its init globals, the start address rule, the
environment defaults and the exit when the last window closes."""

import os
import re
import subprocess
import time

import harness

PERSIAN_TITLE = "میزِ میرل"


def window_colours(window):
    """The set of colours in the window's client area."""
    shot = window.screenshot("start-probe")
    out = subprocess.run(["convert", shot, "-unique-colors", "-depth", "8", "txt:-"], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, timeout=60).stdout
    return {tuple(int(v) for v in m.groups()) for m in re.finditer(r"\((\d+),(\d+),(\d+)", out)}


def environ_of(pid):
    with open("/proc/%d/environ" % pid, "rb") as f:
        pairs = [item.split(b"=", 1) for item in f.read().split(b"\0") if b"=" in item]
    return {k.decode(): v.decode() for k, v in pairs}


class MainWindow(harness.TestCase):
    def test_main_window_globals_environment_and_exit(self):
        shell = harness.start_shell(env={"WEBKIT_DISABLE_DMABUF_RENDERER": None,
                                         "WEBKIT_DISABLE_COMPOSITING_MODE": ""})
        load = self.platform.wait_page(lambda r: r["url"] == harness.PANEL_URL, timeout=60)
        self.assertEqual(load["values"]["__VT_PANEL_URL"], harness.PANEL_URL)
        self.assertEqual(load["types"]["__VT_BOOT_LANG"], "string")
        self.assertEqual(load["values"]["__VT_BOOT_LANG"], "")

        win = shell.window()
        self.assertEqual(win.title(), "Mirel Desk")
        harness.wait_for(win.maximized, 10, what="maximized main window")
        self.assertEqual(win.min_size(), (480, 360))
        win.unmaximize()
        harness.wait_for(lambda: win.size() == (1280, 800), 10, what="1280x800 after un-maximize")
        win.resize(100, 100)
        time.sleep(0.5)
        w, h = win.size()
        self.assertGreaterEqual(w, 480)
        self.assertGreaterEqual(h, 360)

        # The web processes inherit the shell's environment: absent was set, present stays.
        webkit = [p for p in harness.descendants(shell.pid) if "WEBKIT_DISABLE_COMPOSITING_MODE" in environ_of(p)]
        self.assertTrue(webkit, "no child process of the shell found")
        env = environ_of(webkit[0])
        self.assertEqual(env.get("WEBKIT_DISABLE_DMABUF_RENDERER"), "1")
        self.assertEqual(env.get("WEBKIT_DISABLE_COMPOSITING_MODE"), "")

        win.close()
        self.assertEqual(shell.wait(30), 0)

    def test_start_address_written_as_given(self):
        # Texts the URL parser accepts but that must be escaped in the init script; the second
        # argument is ignored; a Persian locale picks the Persian title.
        start = "https://APP.velto.io:443/app/mirel-desk?standalone=1&q=a\"b\\c\td&x=\u0648#top"
        shell = harness.start_shell(start, "https://foreign.example/", env={"LANG": "fa_IR.UTF-8"})
        load = self.platform.wait_page(lambda r: r["_host"] == harness.PANEL_HOST, timeout=60)
        self.assertTrue(load["url"].startswith("https://app.velto.io/app/mirel-desk?standalone=1&q=a"), load["url"])
        self.assertEqual(load["values"]["__VT_PANEL_URL"], start)
        self.assertEqual(shell.window().title(), PERSIAN_TITLE)
        self.assertFalse(self.platform.requests(host="foreign.example"))

    def test_started_without_standard_handles(self):
        # From a desktop launcher or with "2>&-": the display connection must not take a closed
        # descriptor's number, or the first log line goes into the display's socket.
        for closed in ("2>&-", "0<&- 1>&- 2>&-"):
            with self.subTest(closed):
                mark = self.platform.last_report_id()
                shell = harness.start(["sh", "-c", 'exec "$0" ' + closed, harness.shell_binary()], name="shell")
                load = self.platform.wait_page(lambda r: r["url"] == harness.PANEL_URL, after=mark, timeout=60)
                self.assertEqual(load["values"]["__VT_PANEL_URL"], harness.PANEL_URL)
                self.assertEqual(shell.window(timeout=30).title(), "Mirel Desk")
                self.assertTrue(shell.alive())
                shell.stop()

    def test_no_display_is_a_fatal_error_with_the_programs_name(self):
        status, _, err = harness.run_shell(env={"DISPLAY": None})
        self.assertEqual(status, -6, err)
        self.assertIn("error while running velto desktop shell: ", err)

    def test_capitalised_scheme_opens_the_stub_page(self):
        shell = harness.start_shell("HTTPS://app.velto.io/app/mirel-desk", env={"LANG": "en_US.UTF-8"})
        win = shell.window(timeout=60)
        self.assertEqual(win.title(), "Mirel Desk")
        # The stub page has an empty body on WebKit's white: the window shows it, not an error
        # page and not a page that never painted.
        harness.wait_for(lambda: window_colours(win) == {(255, 255, 255)}, 20, interval=0.5,
                         what="the stub page's empty white body")
        time.sleep(2)
        self.assertEqual(window_colours(win), {(255, 255, 255)})
        self.assertEqual(self.platform.requests(host=harness.PANEL_HOST), [])
        self.assertTrue(shell.alive())

    def test_other_addresses_fall_back_to_the_panel(self):
        for arg in ("http://app.velto.io/app/other", "https://other.velto.io/app/other"):
            mark = self.platform.last_report_id()
            shell = harness.start_shell(arg)
            load = self.platform.wait_page(after=mark, timeout=60)
            self.assertEqual(load["url"], harness.PANEL_URL, arg)
            self.assertEqual(load["values"]["__VT_PANEL_URL"], harness.PANEL_URL, arg)
            shell.stop()


if __name__ == "__main__":
    import unittest
    unittest.main()
