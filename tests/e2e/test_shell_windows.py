"""Window commands, extra windows, second copies, speech and the launcher guard, against the
real windows, processes and stand-in programs."""

import json
import time

import harness

ACL = "Command %s not allowed by ACL"
GAME_TITLE = "ولتو"


def panel(path):
    return "https://%s%s" % (harness.PANEL_HOST, path)


class Windows(harness.TestCase):
    def call(self, page, cmd, args=None):
        return self.platform.invoke(page, cmd, args or {})

    def ok(self, page, cmd, args=None):
        r = self.call(page, cmd, args)
        self.assertEqual(r, {"ok": True, "value": None}, "%s %s" % (cmd, args))

    def err(self, page, cmd, args, text):
        r = self.call(page, cmd, args)
        self.assertEqual(r, {"ok": False, "error": text}, "%s %s" % (cmd, args))

    def open_extra(self, page, args, url, parsed=None):
        mark = self.platform.last_report_id()
        self.ok(page, "velto_open_window", dict(args, url=url))
        return self.platform.wait_page(lambda r: r["url"] == (parsed or url), after=mark, timeout=30)

    def test_window_control_and_extra_windows(self):
        shell = harness.start_shell()
        main = self.platform.wait_page(lambda r: r["url"] == harness.PANEL_URL, timeout=60)
        main_win = shell.window()
        harness.wait_for(main_win.maximized, 10, what="maximized")

        # A privileged extra window: clamped size, given title, the panel address, no boot language.
        zor = self.open_extra(main, {"label": "velto-zorvat-a", "title": "Zorvat", "width": 100, "height": 100},
                              panel("/app/mirel-desk/zor"))
        self.assertEqual(zor["values"]["__VT_PANEL_URL"], harness.PANEL_URL)
        self.assertEqual(zor["types"]["__VT_BOOT_LANG"], "undefined")
        zor_win = harness.wait_window(pid=shell.pid, title="Zorvat")
        harness.wait_for(lambda: zor_win.size() == (480, 360), 10, what="480x360 extra window")

        # Each op changes the real window.
        self.ok(zor, "velto_window_ctl", {"op": "frameless"})
        harness.wait_for(lambda: not zor_win.decorated(), 10, what="frameless")
        self.ok(zor, "velto_window_ctl", {"op": "framed"})
        harness.wait_for(zor_win.decorated, 10, what="framed")
        self.ok(zor, "velto_window_ctl", {"op": "maximize"})
        harness.wait_for(zor_win.maximized, 10, what="maximized")
        self.ok(zor, "velto_window_ctl", {"op": "size", "width": 100, "height": 100})
        harness.wait_for(lambda: not zor_win.maximized() and zor_win.size() == (320, 240), 10, what="320x240")
        self.ok(zor, "velto_window_ctl", {"op": "fullscreen"})
        harness.wait_for(zor_win.fullscreen, 10, what="full screen")
        self.ok(zor, "velto_window_ctl", {"op": "size"})
        harness.wait_for(lambda: not zor_win.fullscreen() and zor_win.size() == (1280, 800), 10, what="1280x800")
        self.ok(zor, "velto_window_ctl", {"op": "size", "width": 700.5, "height": 10000})
        harness.wait_for(lambda: zor_win.size()[0] in (700, 701), 10, what="width 700.5")
        main_win.activate()
        harness.wait_for(main_win.focused, 10, what="main focused")
        self.ok(zor, "velto_window_ctl", {"op": "front"})
        harness.wait_for(zor_win.focused, 10, what="extra window in front")
        for op in ("Size", "bogus", "", "close "):
            self.err(zor, "velto_window_ctl", {"op": op}, "velto_window_ctl: unknown op")
        r = self.call(zor, "velto_window_ctl", {"op": "close", "width": "wide"})
        self.assertFalse(r["ok"])
        self.assertIn("width", r["error"])
        self.assertTrue(zor_win.viewable())

        # The same label again only brings that window to the front.
        main_win.activate()
        harness.wait_for(main_win.focused, 10, what="main focused")
        mark = self.platform.last_report_id()
        self.ok(main, "velto_open_window", {"url": panel("/app/mirel-desk/again"), "label": "velto-zorvat-a",
                                           "title": "Other"})
        harness.wait_for(zor_win.focused, 10, what="existing window in front")
        self.assertEqual(zor_win.title(), "Zorvat")
        # "main", also with characters that the label rule drops, opens nothing.
        self.ok(main, "velto_open_window", {"url": panel("/app/mirel-desk/main"), "label": " m.a.i.n "})
        time.sleep(1)
        self.assertFalse(self.platform.reports(lambda r: r["_id"] > mark and r.get("kind") == "load"))
        self.assertEqual(len(shell.windows()), 2)

        # Refusals.
        for url, text in (("/app/mirel-desk", "velto_open_window: bad address"),
                          ("http://app.velto.io/app/mirel-desk", "velto_open_window: foreign host refused"),
                          ("https://other.velto.io/app/mirel-desk", "velto_open_window: foreign host refused")):
            self.err(main, "velto_open_window", {"url": url, "label": "velto-zorvat-r"}, text)
        # Another port, or the host in capitals: accepted, and opened at the parsed address.
        for n, (url, parsed) in enumerate((("https://app.velto.io:8443/app/x", "https://app.velto.io:8443/app/x"),
                                           ("https://APP.VELTO.IO/app/y", "https://app.velto.io/app/y"))):
            page = self.open_extra(main, {"label": "velto-accepted-%d" % n, "title": "Accepted %d" % n},
                                   url, parsed)
            self.assertEqual(page["values"]["__VT_PANEL_URL"], harness.PANEL_URL)
            harness.wait_window(pid=shell.pid, title="Accepted %d" % n)
        r = self.call(main, "velto_open_window", {"url": 5})
        self.assertFalse(r["ok"])
        self.assertIn("url", r["error"])

        # The default label: default size and title, and its page can call nothing.
        game = self.open_extra(main, {}, panel("/app/mirel-desk/game"))
        game_win = harness.wait_window(pid=shell.pid, title=GAME_TITLE)
        harness.wait_for(lambda: game_win.size() == (1280, 800), 10, what="1280x800 default window")
        for cmd in ("tts_available", "velto_window_ctl", "@app/get_name"):
            self.err(game, cmd, {"op": "close"}, ACL % cmd)
        # Another port is accepted; an empty title stays empty.
        self.open_extra(main, {"label": "private-1", "title": ""}, "https://app.velto.io:8443/app/x")
        empty = harness.wait_window(pid=shell.pid, title="")
        # xprop shows an empty name without quotes; the property is there, and empty.
        self.assertTrue(empty.prop("_NET_WM_NAME").startswith("_NET_WM_NAME"))
        self.assertIn(empty.title(), ("", None))

        # Closing through the command.
        self.ok(zor, "velto_window_ctl", {"op": "close"})
        harness.wait_for(lambda: not harness.windows(pid=shell.pid, title="Zorvat"), 10, what="closed")
        self.assertTrue(shell.alive())

    def test_size_centres_the_window_for_its_new_size(self):
        shell = harness.start_shell()
        main = self.platform.wait_page(lambda r: r["url"] == harness.PANEL_URL, timeout=60)
        win = shell.window()
        harness.wait_for(win.maximized, 10, what="maximized")
        screen_w, screen_h = harness.screen_size()

        def centre_offset():
            # The frame's centre against the screen's (openbox reserves no part of it).
            x, y, w, h = win.geometry()
            left, right, top, bottom = win.frame_extents() or (0, 0, 0, 0)
            return (x - left + (w + left + right) / 2 - screen_w / 2, y - top + (h + top + bottom) / 2 - screen_h / 2)

        # From maximized, then from another size, and below the main window's minimum size.
        for width, height, want in ((800, 600, (800, 600)), (1100, 900, (1100, 900)), (320, 240, (480, 360))):
            self.ok(main, "velto_window_ctl", {"op": "size", "width": width, "height": height})
            harness.wait_for(lambda: not win.maximized() and win.size() == want, 10, what="%dx%d" % want)
            harness.wait_for(lambda: max(abs(v) for v in centre_offset()) <= 16, 10,
                             what="%dx%d centred (offset %r)" % (want + (centre_offset(),)))

    def test_second_copy_and_speech(self):
        spd = harness.stub_program("spd-say")
        shell = harness.start_shell()
        main = self.platform.wait_page(lambda r: r["url"] == harness.PANEL_URL, timeout=60)

        # Speech through the page bridge: one pong, then exactly the argument lists.
        self.assertEqual(self.platform.run_js(main, """
            let pongs = 0;
            addEventListener("message", (e) => { if (e.data && e.data.type === "velto.tts.pong") pongs++; });
            postMessage({type: "velto.tts.ping"}, "*");
            await new Promise((r) => setTimeout(r, 1500));
            return pongs;"""), 1)
        self.platform.run_js(main, """postMessage({type: "velto.tts.speak", text: "-سلام ", lang: "fa-IR", rate: 1.5}, "*");
                                      return true;""")
        spd.wait_calls(2)
        self.platform.run_js(main, 'postMessage({type: "velto.tts.stop"}, "*"); return true;')
        calls = [c["argv"] for c in spd.wait_calls(3)]
        self.assertEqual(calls, [["-C"], ["-r", "50", "-l", "fa", "--", "-سلام"], ["-C"]])
        # Directly: the cut, the rate and the language rules reach the program.
        astral = "\U0001F600" * 401
        self.ok(main, "tts_speak", {"text": astral, "rate": 0.875, "lang": "zh_Hant_TW"})
        calls = [c["argv"] for c in spd.wait_calls(5)]
        self.assertEqual(calls[4], ["-r", "-13", "-l", "zh", "--", "\U0001F600" * 400])
        self.ok(main, "tts_speak", {"text": " \n "})
        r = self.call(main, "tts_speak", {"text": "x", "rate": "1.5"})
        self.assertFalse(r["ok"])
        self.assertIn("rate", r["error"])
        time.sleep(0.5)
        self.assertEqual(len(spd.calls()), 5)

        # A second copy of the program on the parsed address.
        self.err(main, "velto_open_app_window", {"url": "https://other.velto.io/app/x"}, "foreign host refused")
        self.err(main, "velto_open_app_window", {"url": "app/x"}, "bad address")
        mark = self.platform.last_report_id()
        self.ok(main, "velto_open_app_window", {"url": "HTTPS://App.Velto.IO/app/mirel-desk/second?a=1#frag"})
        second = self.platform.wait_page(lambda r: r["url"] == panel("/app/mirel-desk/second?a=1#frag"),
                                         after=mark, timeout=60)
        self.assertEqual(second["values"]["__VT_PANEL_URL"], panel("/app/mirel-desk/second?a=1#frag"))
        other = harness.wait_for(lambda: [w for w in harness.windows(title="Mirel Desk") if w.pid() != shell.pid],
                                 30, what="window of a second process")
        self.assertNotEqual(other[0].pid(), shell.pid)
        self.assertTrue(shell.alive())

    def test_launcher_guard(self):
        shell = harness.start_shell()
        main = self.platform.wait_page(lambda r: r["url"] == harness.PANEL_URL, timeout=60)
        del shell

        def visit(page, url):
            mark = self.platform.last_report_id()
            self.platform.run_js(page, "setTimeout(() => { location.href = %s; }, 20); return true;" % json.dumps(url))
            return self.platform.wait_page(after=mark, timeout=30)

        # Left alone: the own panel, sign-in and hand-off addresses, other hosts.
        page = main
        for url in (panel("/app/mirel-desk/deeper"), panel("/?ticket=abc&next=%2Fapp%2Fmirel-desk"),
                    panel("/?auth="), "https://other.velto.io/", panel("/app/other")):
            page = visit(page, url)
            self.assertEqual(page["url"], url)
        # The root bounces back to the start address, three times within 15 s, then stays.
        for n in range(3):
            page = visit(page, panel("/"))
            self.assertEqual(page["url"], harness.PANEL_URL, "bounce %d" % (n + 1))
        page = visit(page, panel("/"))
        self.assertEqual(page["url"], panel("/"))


if __name__ == "__main__":
    import unittest
    unittest.main()
