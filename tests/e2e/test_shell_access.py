"""Which pages reach which commands: the access check in front of the dispatcher, the own-page
check of the gate and ready commands, and calls that must get no answer at all."""

import json

import harness

ACL = "Command %s not allowed by ACL"
GATE_REFUSED = "gate: not the application's own page"
READY_REFUSED = "ready: not the application's own page"

# Posts straight to the framework's message channel with the given invoke key (None: none) and
# reports whether any answer came within the wait.
FORGED_CALL = """
const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.weft;
if (!handler) return "no channel";
const message = {c: %(cmd)s, a: %(args)s};
if (%(key)s !== null) message.k = %(key)s;
const answer = Promise.resolve(handler.postMessage(message)).then(
    (v) => "answered: " + String(v), (e) => "rejected: " + String(e));
const silence = new Promise((r) => setTimeout(() => r("silence"), 3000));
return await Promise.race([answer, silence]);
"""


def forged(cmd, args, key):
    return FORGED_CALL % {"cmd": json.dumps(cmd), "args": json.dumps(json.dumps(args)),
                          "key": json.dumps(key)}


class Access(harness.TestCase):
    def goto(self, page, url, match=None):
        mark = self.platform.last_report_id()
        self.platform.run_js(page, "setTimeout(() => { location.href = %s; }, 20); return true;" % json.dumps(url))
        return self.platform.wait_page(match or (lambda r: r["url"] == url), after=mark, timeout=30)

    def assert_error(self, page, cmd, text, args=None):
        r = self.platform.invoke(page, cmd, args or {})
        self.assertEqual(r, {"ok": False, "error": text}, "%s from %s" % (cmd, page["url"]))

    def assert_null(self, page, cmd, args=None):
        r = self.platform.invoke(page, cmd, args or {})
        self.assertEqual(r, {"ok": True, "value": None}, "%s from %s" % (cmd, page["url"]))

    def test_pages_and_commands(self):
        shell = harness.start_shell()
        own = self.platform.wait_page(lambda r: r["url"] == harness.PANEL_URL, timeout=60)
        win = shell.window()

        # The own page passes the gate and ready commands.
        for cmd in ("velto_gate_open", "velto_gate_show", "velto_app_ready"):
            self.assert_null(own, cmd)
        # Admitted, but nobody handles them.
        self.assert_error(own, "kemo_devtools", "Command kemo_devtools not found")
        self.assert_error(own, "@tray/create_tray", "plugin tray not found")
        # Not granted at all, whatever the page.
        for cmd in ("velto_gate_opn", "tts_stop ", "TTS_STOP", "@window/close"):
            self.assert_error(own, cmd, ACL % cmd)

        # Without this shell's invoke key a call is dropped: no answer, no effect.
        for key in (None, "not-the-key"):
            self.assertEqual(self.platform.run_js(own, forged("velto_window_ctl", {"op": "frameless"}, key)),
                             "silence")
        self.assertTrue(win.decorated())

        # Without a speech program: no pong for a ping, and speaking has no backend.
        self.assertEqual(self.platform.run_js(own, """
            let pong = false;
            addEventListener("message", (e) => { if (e.data && e.data.type === "velto.tts.pong") pong = true; });
            postMessage({type: "velto.tts.ping"}, "*");
            await new Promise((r) => setTimeout(r, 2000));
            return pong;"""), False)
        self.assert_error(own, "tts_speak", "no tts backend", {"text": "hello"})
        self.assert_null(own, "tts_stop")

        # Another path, query and fragment of the panel host are still the own page.
        page = self.goto(own, "https://app.velto.io/app/other/x?y=1#z")
        self.assert_null(page, "velto_app_ready")

        # Refused by the access check.
        for url in ("http://app.velto.io/app/mirel-desk", "https://app.velto.io:8443/app/mirel-desk",
                    "https://velto.io/app/mirel-desk", "https://foreign.example/app/mirel-desk",
                    "https://velto.io.foreign.example/x"):
            page = self.goto(page, url)
            self.assert_error(page, "velto_gate_open", ACL % "velto_gate_open")
            self.assert_error(page, "tts_available", ACL % "tts_available")

        # A foreign page that starts going to the panel and calls at once is still foreign.
        self.platform.page("/app/mirel-desk?slow=1", host=harness.PANEL_HOST, stall_headers=3)
        mark = self.platform.last_report_id()
        self.assertEqual(self.platform.run_js(page, """
            location.href = "https://app.velto.io/app/mirel-desk?slow=1";
            return await __probe.call("velto_gate_open", {});"""),
            {"ok": False, "error": ACL % "velto_gate_open"})
        page = self.platform.wait_page(lambda r: r["url"].endswith("?slow=1"), after=mark, timeout=30)
        self.assert_null(page, "velto_gate_open")

        # Other subdomains pass the access check but are not the own page.
        for url in ("https://other.velto.io/app/mirel-desk", "https://two.levels.velto.io/",
                    "https://kemo.velto.io/"):
            page = self.goto(page, url)
            self.assert_error(page, "velto_gate_open", GATE_REFUSED)
            self.assert_error(page, "velto_gate_show", GATE_REFUSED)
            self.assert_error(page, "velto_app_ready", READY_REFUSED)
            self.assert_error(page, "kemo_devtools", "Command kemo_devtools not found")

        # A cross-origin frame in the own page gets no page API and cannot call by hand.
        self.platform.page("/app/mirel-desk/framed", host=harness.PANEL_HOST, html=harness.probe_page(
            "framed", '<script>addEventListener("load", () => { const f = document.createElement("iframe");'
                      ' f.src = "https://foreign.example/frame"; document.body.appendChild(f); });</script>'))
        own = self.goto(page, "https://app.velto.io/app/mirel-desk/framed")
        frame = self.platform.wait_page(lambda r: r["url"] == "https://foreign.example/frame", timeout=30)
        self.assertEqual(frame["types"]["__WEFT__"], "undefined")
        self.assertEqual(self.platform.invoke(frame, "velto_window_ctl", {"op": "frameless"}),
                         {"ok": False, "error": "no invoke API on this page"})
        self.assertIn(self.platform.run_js(frame, forged("velto_window_ctl", {"op": "frameless"}, None)),
                      ("silence", "no channel"))
        self.assertTrue(win.decorated())
        self.assert_null(own, "velto_app_ready")

    def test_application_information(self):
        harness.start_shell()
        own = self.platform.wait_page(lambda r: r["url"] == harness.PANEL_URL, timeout=60)
        for cmd, value in (("@app/get_name", "Velto-mirel-desk"), ("@app/get_version", "1.0.0"),
                           ("@app/get_identifier", "io.velto.desktop.mirel-desk")):
            self.assertEqual(self.platform.invoke(own, cmd), {"ok": True, "value": value}, cmd)


if __name__ == "__main__":
    import unittest
    unittest.main()
