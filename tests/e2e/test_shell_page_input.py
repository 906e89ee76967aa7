"""What a page sends cannot exhaust the shell: deeply nested arguments and floods of calls without
the invoke key."""

import harness

# An argument error names the key and the command.
TOO_DEEP = "invalid args `%s` for command `%s`: nested deeper than 512 levels"


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for %d" % pid)


class PageInput(harness.TestCase):
    def open_panel(self):
        shell = harness.start_shell()
        page = self.platform.wait_page(lambda r: r["url"] == harness.PANEL_URL, timeout=60)
        return shell, page

    def test_deep_arguments_are_refused_and_the_shell_answers_on(self):
        shell, page = self.open_panel()
        got = self.platform.run_js(page, """
            const nest = (n) => JSON.parse("[".repeat(n) + "]".repeat(n));
            const events = [];
            await __WEFT__.event.listen("deep", (m) => events.push(m.payload));
            const out = {};
            for (const [name, n] of [["deepest", 15000], ["over", 513], ["limit", 512]]) {
              out[name] = await __WEFT__.event.emit("deep", nest(n)).then(() => "sent", (e) => String(e));
            }
            out.command = await __probe.call("tts_speak", {text: "x", lang: nest(15000)});
            await new Promise((r) => setTimeout(r, 500));
            let depth = 0;
            for (let v = events[0]; Array.isArray(v) && v.length; v = v[0]) depth++;
            out.delivered = [events.length, depth];
            return out;""", timeout=60)
        self.assertEqual(got, {
            "deepest": TOO_DEEP % ("payload", "@event/broadcast"),
            "over": TOO_DEEP % ("payload", "@event/broadcast"),
            "limit": "sent",
            "command": {"ok": False, "error": TOO_DEEP % ("lang", "tts_speak")},
            # The one delivered payload: 512 arrays, the innermost empty.
            "delivered": [1, 511],
        })
        self.assertTrue(shell.alive())
        self.assertEqual(self.platform.invoke(page, "velto_app_ready"), {"ok": True, "value": None})

    def test_long_arguments_names_and_many_listeners_are_bounded(self):
        shell, page = self.open_panel()
        got = self.platform.run_js(page, """
            const settle = (p) => p.then(() => "ok", (e) => String(e));
            const out = {};
            out.name_at_limit = await settle(__WEFT__.event.listen("n".repeat(256), () => {}));
            out.name_over = await settle(__WEFT__.event.listen("n".repeat(257), () => {}));
            out.arguments_over = await settle(__WEFT__.core.invoke("tts_speak", {text: "x".repeat(64 << 20)}));
            let taken = 1;
            for (;;) {
              const r = await settle(__WEFT__.event.listen("e" + taken, () => {}));
              if (r !== "ok") { out.listeners = [taken, r]; break; }
              taken++;
            }
            return out;""", timeout=120)
        self.assertEqual(got, {
            "name_at_limit": "ok",
            "name_over": "invalid event name: longer than 256 bytes",
            "arguments_over": "invalid args for command `tts_speak`: longer than 64 MiB",
            "listeners": [1024, "too many event listeners: a page may have 1024"],
        })
        self.assertEqual(self.platform.invoke(page, "velto_app_ready"), {"ok": True, "value": None})
        # A new document starts with none.
        mark = self.platform.last_report_id()
        self.platform.run_js(page, "setTimeout(() => location.reload(), 20); return 1")
        page = self.platform.wait_page(lambda r: r["url"] == harness.PANEL_URL, after=mark)
        self.assertEqual(self.platform.run_js(page, "await __WEFT__.event.listen('again', () => {}); return 1"), 1)

    def test_deep_and_doubling_menus_are_walked_within_bounds(self):
        # Menus are built call by call, from the top down: a chain of 9,000 submenus (about what a
        # page's bound of menu items leaves room for), and 40 levels that each hold the level
        # below twice (2^40 items if walked in full). Looking an
        # item up and showing either as a window's menu bar must neither overflow the stack nor
        # run without end. From the bottom up, a tree past the bounds is refused.
        shell, page = self.open_panel()
        got = self.platform.run_js(page, """
            const m = (cmd, args) => __WEFT__.core.invoke("@menu/" + cmd, args);
            const sub = async () => (await m("create_menu", {kind: "submenu", options: {text: "s"}})).rid;
            const out = {};
            const chain = await sub();
            for (let i = 0, inner = chain; i < 9000; i++) {
              const next = await sub();
              await m("append_items", {rid: inner, items: [next]});
              inner = next;
            }
            const twice = await sub();
            for (let i = 0, inner = twice; i < 40; i++) {
              const next = await sub();
              await m("append_items", {rid: inner, items: [next, next]});
              inner = next;
            }
            const top = await sub();
            out.bottom_up = await m("append_items", {rid: top, items: [chain]}).then(() => "taken", (e) => String(e));
            for (const [name, rid] of [["chain", chain], ["twice", twice]]) {
              out[name] = [await m("get_item", {rid, id: "nowhere"}),
                           await m("install_window_menu", {rid}).then(() => "shown", (e) => String(e))];
            }
            return out;""", timeout=300)
        self.assertEqual(got, {
            "chain": [None, "shown"], "twice": [None, "shown"],
            "bottom_up": "the item's menu tree is too deep or too large: at most 64 levels and 100000 items"})
        self.assertTrue(shell.alive())
        self.assertEqual(self.platform.invoke(page, "velto_app_ready"), {"ok": True, "value": None})

    def test_a_million_calls_without_the_key_leave_memory_flat(self):
        shell, page = self.open_panel()
        # Every 10,000 posts a call with the key, answered once the shell has taken every earlier
        # post: what is measured is what the shell keeps, not the queue in front of it.
        flood = """
            const channel = window.webkit.messageHandlers.weft;
            for (let i = 0; i < %d; i++) {
              channel.postMessage({c: "velto_app_ready", a: "{}", k: i %% 2 ? "not-the-key" : undefined});
              if (i %% 10000 === 9999) await __WEFT__.core.invoke("velto_app_ready", {});
            }
            return true;"""
        self.platform.run_js(page, flood % 50000, timeout=120)
        before = rss_kib(shell.pid)
        self.platform.run_js(page, flood % 1000000, timeout=600)
        # Answered after every earlier post has been taken.
        self.assertEqual(self.platform.invoke(page, "velto_app_ready"), {"ok": True, "value": None})
        grown = rss_kib(shell.pid) - before
        self.assertLess(grown, 64 * 1024, "RSS grew by %d KiB" % grown)


if __name__ == "__main__":
    import unittest
    unittest.main()
