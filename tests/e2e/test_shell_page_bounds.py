"""What one page message may cost the shell: the size of the message itself, the parsed size of
its arguments, the threads behind it and the deliveries of one event; and which events a page
may send to whom."""

import json
import os
import threading
import time

import harness

MIB = 1 << 20
EVIL_URL = "https://evil.example/page"
FOREIGN_URL = "https://other.velto.io/app/mirel-desk"


def threads_of(pid):
    try:
        return harness.status_number(pid, "Threads")
    except (OSError, AssertionError):
        return 0


def tree_rss_kib(pid):
    total = 0
    for p in [pid] + harness.descendants(pid):
        try:
            total += harness.status_number(p, "VmRSS")
        except (OSError, AssertionError):
            pass
    return total


class Sampler:
    """The highest value of `read()` seen every 20 ms while the block runs."""

    def __init__(self, read):
        self.read, self.high, self._stop = read, 0, threading.Event()

    def __enter__(self):
        def loop():
            while not self._stop.is_set():
                try:
                    self.high = max(self.high, self.read())
                except OSError:
                    pass
                time.sleep(0.02)
        self._thread = threading.Thread(target=loop, daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


class PageBounds(harness.TestCase):
    def open_panel(self, env=None):
        shell = harness.start_shell(env=env)
        page = self.platform.wait_page(lambda r: r["url"] == harness.PANEL_URL, timeout=60)
        return shell, page

    def goto(self, page, url):
        mark = self.platform.last_report_id()
        self.platform.run_js(page, "setTimeout(() => { location.href = %s; }, 20); return true;" % json.dumps(url))
        return self.platform.wait_page(lambda r: r["url"] == url, after=mark, timeout=30)

    def test_long_command_names_from_a_refused_page_are_refused_short_and_cheap(self):
        shell, page = self.open_panel()
        page = self.goto(page, EVIL_URL)
        self.assertEqual(self.platform.invoke(page, "velto_app_ready"),
                         {"ok": False, "error": "Command velto_app_ready not allowed by ACL"})
        long_name = "Command name longer than 256 bytes not allowed by ACL"
        # 3 rounds of 4 calls at once, through the page API.
        got, grown = harness.peak_growth(shell.pid, lambda: self.platform.run_js(page, """
                const name = "x".repeat(64 << 20);
                const texts = [];
                for (let round = 0; round < 3; round++) {
                  const all = [1, 2, 3, 4].map(() => __WEFT__.core.invoke(name, {}).then(() => "ok", (e) => String(e)));
                  texts.push(...await Promise.all(all));
                }
                return [...new Set(texts)];""", timeout=180))
        self.assertEqual(got, [long_name])
        self.assertLess(grown, 128 * 1024, "peak grew by %d KiB" % grown)
        # Straight to the channel, without the key: measured, never copied, never answered.
        # (What WebKit spends to hand such a message over comes before the shell sees it.)
        got = self.platform.run_js(page, """
            const raw = window.webkit.messageHandlers.weft;
            const out = [];
            for (const n of [64 << 20, 64 << 20, 257]) {
              const answer = raw.postMessage({k: "x".repeat(n), c: "y".repeat(n), a: "{}"});
              out.push(await Promise.race([answer.then((v) => "answered"), new Promise((r) => setTimeout(() => r("silence"), 1500))]));
            }
            return out;""", timeout=120)
        self.assertEqual(got, ["silence", "silence", "silence"])
        self.assertTrue(shell.alive())

    def test_arguments_are_bounded_in_values_not_only_bytes(self):
        shell, page = self.open_panel()
        got, grown = harness.peak_growth(shell.pid, lambda: self.platform.run_js(page, """
                const settle = (p) => p.then((v) => ({ok: v}), (e) => String(e));
                const arrays = "[" + "[],".repeat(16 << 20) + "[]]";
                return {
                  empty_arrays: await settle(__WEFT__.core.invoke("@app/get_name", JSON.parse(arrays))),
                  numbers: await settle(__WEFT__.core.invoke("@app/get_name", {n: new Array((1 << 20) + 1).fill(0)})),
                  at_limit: await settle(__WEFT__.core.invoke("@app/get_name", new Array((1 << 20) - 1).fill(0))),
                  emit: await settle(__WEFT__.event.emit("many", new Array(1 << 21).fill(null))),
                };""", timeout=120))
        over = "invalid args for command `%s`: more than 1048576 values"
        self.assertEqual(got, {"empty_arrays": over % "@app/get_name", "numbers": over % "@app/get_name",
                               "at_limit": {"ok": "Velto-mirel-desk"}, "emit": over % "@event/broadcast"})
        self.assertLess(grown, 512 * 1024, "peak grew by %d KiB" % grown)

    def open_foreign_window(self, panel):
        """An extra window labelled private-1, opened by the panel on its own host, that then
        moves to another subdomain of the platform."""
        mark = self.platform.last_report_id()
        self.assertEqual(self.platform.invoke(panel, "velto_open_window",
                                              {"url": "https://app.velto.io/app/extra", "label": "private-1"}),
                         {"ok": True, "value": None})
        extra = self.platform.wait_page(lambda r: r["url"] == "https://app.velto.io/app/extra", after=mark)
        return self.goto(extra, FOREIGN_URL)

    def test_a_flood_of_sign_out_calls_keeps_the_threads_bounded(self):
        # Shared sign-in is on: every call queues one job on the blocking pool. The calls come
        # from an extra window, since each sign-out sends the main window back to the panel.
        shell, panel = self.open_panel()
        page = self.open_foreign_window(panel)
        base = threads_of(shell.pid)
        with Sampler(lambda: threads_of(shell.pid)) as threads:
            got = self.platform.run_js(page, """
                const all = [];
                for (let i = 0; i < 300; i++)
                  all.push(__WEFT__.core.invoke("velto_signin_forget", {}).then((v) => JSON.stringify(v), (e) => String(e)));
                const answers = await Promise.all(all);
                const counts = {};
                for (const a of answers) counts[a] = (counts[a] || 0) + 1;
                return counts;""", timeout=240)
        # Each is answered: no record to remove, or the device lock taken for too long by others.
        self.assertEqual(set(got) - {"false", "busy"}, set(), got)
        self.assertEqual(sum(got.values()), 300)
        # Each running job has a thread, and its HTTP client one more.
        self.assertLess(threads.high - base, 32, "threads went from %d to %d" % (base, threads.high))
        self.assertTrue(shell.alive())

    def test_calls_waiting_for_a_thread_hold_a_bounded_amount_of_arguments(self):
        # A sibling holds the device lock: each sign-in job waits out the lock's time-out on one
        # of the blocking pool's threads, and the calls behind it wait in its queue, each with
        # its 4 MiB argument. Sent 10 ms apart, so that the shell reads each as it comes.
        shell, page = self.open_panel()
        holder = harness.hold_lock(os.path.join(harness.shared_signin_dir(), "device.lock"))
        got, grown = harness.peak_growth(shell.pid, lambda: self.platform.run_js(page, """
                const access = "x".repeat(4 << 20);
                const all = [];
                for (let i = 0; i < 200; i++) {
                  all.push(__WEFT__.core.invoke("velto_signin_mint", {access}).then((v) => JSON.stringify(v), (e) => String(e)));
                  await new Promise((r) => setTimeout(r, 10));
                }
                const counts = {};
                for (const a of await Promise.all(all)) counts[a] = (counts[a] || 0) + 1;
                return counts;""", timeout=240))
        full = "invalid args for command `velto_signin_mint`: the page's calls in flight hold more than 128 MiB"
        # Unbounded, the 200 waiting calls held 800 MiB of arguments (the peak grew by 867 MiB);
        # bounded they hold 128 MiB, and the rest of the peak is the engine's own hand-over of
        # each message, which moves with the machine's load (256–270 MiB seen).
        self.assertLess(grown, 512 * 1024, "peak grew by %d KiB; %s" % (grown, got))
        # The lock's holder outlasts the wait ("busy"), or its turn is given up ("unavailable").
        self.assertEqual(set(got) - {"busy", "unavailable", full}, set(), got)
        self.assertEqual(sum(got.values()), 200)
        self.assertGreater(got.get(full, 0), 0, got)
        # Answered calls give their share back: 24 calls of 4 MiB at once are all taken.
        holder.release()
        got = self.platform.run_js(page, """
            const access = "x".repeat(4 << 20);
            const all = [];
            for (let i = 0; i < 24; i++)
              all.push(__WEFT__.core.invoke("velto_signin_mint", {access}).then((v) => "answered", (e) => String(e)));
            return [...new Set(await Promise.all(all))];""", timeout=120)
        self.assertNotIn(full, got)
        self.assertTrue(shell.alive())

    def test_page_events_stay_with_their_origin_and_the_shells_reach_every_page(self):
        shell, panel = self.open_panel()
        foreign = self.open_foreign_window(panel)
        listen = """
            window.__got = [];
            for (const name of %s)
              await __WEFT__.event.listen(name, (m) => __got.push([m.event, m.payload]));
            return true;"""
        names = ["panel-evt", "shared", "velto://update-progress", "weft://menu"]
        self.platform.run_js(panel, listen % json.dumps(names))
        self.platform.run_js(foreign, listen % json.dumps(names))
        settle = "(p) => p.then(() => 'sent', (e) => String(e))"
        got = self.platform.run_js(foreign, """
            const settle = %s;
            return [
              await settle(__WEFT__.event.emit("velto://update-progress", {received: 666, total: 666})),
              await settle(__WEFT__.event.emit("weft://menu", {id: "quit"})),
              await settle(__WEFT__.event.emitTo("main", "weft://menu", {id: "quit"})),
              await settle(__WEFT__.event.emitTo("main", "panel-evt", "from foreign")),
              await settle(__WEFT__.event.emit("shared", "from foreign")),
            ];""" % settle)
        refused = "invalid event name `%s`: the application's own events are not sent by pages"
        self.assertEqual(got, [refused % "velto://update-progress", refused % "weft://menu",
                               refused % "weft://menu", "sent", "sent"])
        self.assertEqual(self.platform.run_js(panel, """
            await __WEFT__.event.emit("shared", "from panel");
            await __WEFT__.event.emitTo("main", "panel-evt", "to itself");
            return true;"""), True)
        # The shell's own progress event reaches every page.
        self.assertEqual(self.platform.invoke(panel, "velto_update_begin", {"filename": "x.AppImage", "total": 3})["ok"],
                         True)
        self.assertEqual(self.platform.invoke(panel, "velto_update_chunk", {"data": "YWJj"}), {"ok": True, "value": 3})
        wait = "for (let i = 0; i < 100 && __got.length < %d; i++) await new Promise((r) => setTimeout(r, 50)); return __got;"
        progress = ["velto://update-progress", {"received": 3, "total": 3, "percent": 100}]
        self.assertEqual(self.platform.run_js(panel, wait % 3),
                         [["shared", "from panel"], ["panel-evt", "to itself"], progress])
        self.assertEqual(self.platform.run_js(foreign, wait % 2), [["shared", "from foreign"], progress])

    def test_one_emit_delivers_no_more_than_one_call_carries(self):
        shell, page = self.open_panel()
        got = self.platform.run_js(page, """
            const counts = {};
            const listen = async (name, n) => {
              counts[name] = 0;
              for (let i = 0; i < n; i++) await __WEFT__.event.listen(name, () => counts[name]++);
            };
            await listen("wide", 256);
            await listen("small", 16);
            const settle = (p) => p.then(() => "sent", (e) => String(e));
            const out = {
              wide: await settle(__WEFT__.event.emit("wide", "x".repeat(4 << 20))),
              wide_small: await settle(__WEFT__.event.emit("wide", "x".repeat(1 << 10))),
              small: await settle(__WEFT__.event.emit("small", "x".repeat(1 << 20))),
            };
            for (let i = 0; i < 200 && counts.small + counts.wide < 272; i++) await new Promise((r) => setTimeout(r, 50));
            out.counts = counts;
            return out;""", timeout=120)
        self.assertEqual(got, {
            "wide": "event `wide` not sent: 256 listeners of 4194306 bytes each pass the 64 MiB that one emit may deliver",
            "wide_small": "sent", "small": "sent", "counts": {"wide": 256, "small": 16}})
        self.assertTrue(shell.alive())

if __name__ == "__main__":
    import unittest
    unittest.main()
