"""The five sign-in commands from pages of the real shell: own page, other pages, extra windows."""

import json
import os
import time

import harness
from signin_shell import (CLEARS_HERE, ELSEWHERE, Shell, clear_records, last_request_id, page_requests,
                          quiet_for, record_text, route_session, route_ticket, set_cookie, store_record,
                          stored, stored_record, wait_main_page)

PAGE_TOKEN = "page-access-token"
SESSION_REFRESH = "minted-refresh-token-0001"
SECRETS = (PAGE_TOKEN, SESSION_REFRESH, "session-access", "ticket-for-page-0001", "https://")

# Sixteen long addresses keep the run time's workers busy for a while, so that the calls sent
# next are taken up only after the page has gone.
BUSY_WORKERS = """
    var slow = "https://foreign.example/" + "x".repeat(4 << 20);
    for (var i = 0; i < 16; i++) __WEFT__.core.invoke("velto_open_window", {url: slow}).catch(function () {});
"""


def ok(value):
    return {"ok": True, "value": value}


def err(text):
    return {"ok": False, "error": text}


class SigninCommands(harness.TestCase):
    def setUp(self):
        super().setUp()
        clear_records()
        self.addCleanup(clear_records)

    def open_shell(self, *args, env=None):
        """A shell without a record, on its own page."""
        shell = Shell(*args, env=env).start()
        self.addCleanup(shell.stop)
        self.addCleanup(shell.check_log, self, SECRETS)
        shell.wait_line("start: own sign-in (no-record)")
        return shell, wait_main_page(self.platform)

    def invoke(self, page, cmd, args=None, timeout=40):
        return self.platform.invoke(page, cmd, args or {}, timeout=timeout)

    def test_mint_share_and_both_forgets_from_the_own_page(self):
        shell, page = self.open_shell()
        self.assertEqual(self.invoke(page, "velto_signin_state"), ok({"signed_in": False}))

        # Mint: the page's token goes out untrimmed; the session's refresh token is stored.
        route_ticket(self.platform, json_body={"ticket": "ticket-for-page-0001"})
        route_session(self.platform, user_id="user-7", refresh_token=SESSION_REFRESH)
        self.assertEqual(self.invoke(page, "velto_signin_mint", {"access": "  " + PAGE_TOKEN}), ok(True))
        ticket = self.platform.requests(path="/api/sso/ticket")[-1]
        self.assertEqual(ticket["headers"]["authorization"], "Bearer   " + PAGE_TOKEN)
        self.assertEqual(self.platform.requests(path="/api/sso/client-session")[-1]["json"],
                         {"ticket": "ticket-for-page-0001"})
        record = stored_record()
        self.assertEqual((record["user_id"], record["refresh_token"]), ("user-7", SESSION_REFRESH))
        self.assertEqual(shell.lines()[-1], "mint: shared record written")
        self.assertEqual(self.invoke(page, "velto_signin_state"), ok({"signed_in": True}))
        self.assertFalse(os.path.exists(shell.lock_path))

        # Share: the ticket goes to the exchange exactly as given; the new record replaces the old.
        route_session(self.platform, user_id="user-8", refresh_token="shared-refresh-token-0002")
        self.assertEqual(self.invoke(page, "velto_signin_share", {"ticket": " ticket-from-other-app "}), ok(True))
        self.assertEqual(self.platform.requests(path="/api/sso/client-session")[-1]["json"],
                         {"ticket": " ticket-from-other-app "})
        self.assertEqual(stored_record()["user_id"], "user-8")
        self.assertEqual(shell.lines()[-1], "adopt: shared record written")

        # Forget: logout at the platform, record gone, a stamp that this shell's watcher follows.
        self.platform.route("/api/auth/logout", method="POST", json_body={})
        mark = self.platform.last_report_id()
        self.assertEqual(self.invoke(page, "velto_signin_forget"), ok(True))
        self.assertEqual(stored(), [])
        logout = self.platform.requests(path="/api/auth/logout")
        self.assertEqual([r["json"] for r in logout], [{"everywhere": True, "refreshToken": "shared-refresh-token-0002"}])
        self.assertRegex(shell.read_stamp(), r"^\d+\n$")
        self.assertIn("forget: record removed", shell.lines())
        shell.wait_line(ELSEWHERE, timeout=20)
        page = wait_main_page(self.platform, after=mark)

        mark = self.platform.last_report_id()
        self.assertEqual(self.invoke(page, "velto_signin_forget"), ok(False))
        self.assertEqual(shell.lines()[-1], "forget: no record")
        shell.wait_line(ELSEWHERE, timeout=20, count=2)
        page = wait_main_page(self.platform, after=mark)

        # Forget here: this shell clears its cookies and reloads the panel itself, once.
        store_record(record_text())
        set_cookie(self.platform, page)
        mark = self.platform.last_report_id()
        since = last_request_id(self.platform)
        self.assertEqual(self.invoke(page, "velto_signin_forget_here"), ok(True))
        self.assertEqual(stored(), [])
        shell.wait_line(CLEARS_HERE)
        wait_main_page(self.platform, after=mark)
        reloads = page_requests(self.platform, after_id=since)
        self.assertTrue(reloads)
        self.assertEqual([r["cookies"] for r in reloads], [{}] * len(reloads))
        self.assertEqual(quiet_for(shell, ELSEWHERE, 3.5), 0, "the watcher does not act on this sign-out again")
        self.assertEqual(shell.count(ELSEWHERE), 2)

    def test_job_errors_reach_the_page_and_keep_the_record(self):
        long_id = "u" * 65
        cases = [
            # (name, routes, command, args, reply, log line)
            ("blank token", None, "velto_signin_mint", {"access": " \t "}, err("bad-token"), "mint: bad-token"),
            ("token with a line feed", lambda p: route_ticket(p), "velto_signin_mint", {"access": "a\nb"},
             err("unavailable"), "mint: unavailable"),
            ("ticket refused", lambda p: route_ticket(p, status=401, json_body={}), "velto_signin_mint",
             {"access": PAGE_TOKEN}, err("refused"), "mint: refused"),
            ("exchange refused", lambda p: (route_ticket(p), route_session(p, status=403, json_body={})),
             "velto_signin_mint", {"access": PAGE_TOKEN}, err("refused"), "mint: refused"),
            ("exchange 500", lambda p: (route_ticket(p), route_session(p, status=500, json_body={})),
             "velto_signin_mint", {"access": PAGE_TOKEN}, err("unavailable"), "mint: unavailable"),
            ("exchange not JSON", lambda p: (route_ticket(p), route_session(p, json_body=None, body="nope")),
             "velto_signin_mint", {"access": PAGE_TOKEN}, err("bad-reply"), "mint: bad-reply"),
            ("user id of 65 bytes", lambda p: (route_ticket(p), route_session(p, user_id=long_id)),
             "velto_signin_mint", {"access": PAGE_TOKEN}, err("no-vault"), "mint: no-vault"),
            ("user id with a dot", lambda p: route_session(p, user_id="user.1"), "velto_signin_share",
             {"ticket": "ticket-for-page-0001"}, err("no-vault"), "adopt: no-vault"),
            ("blank ticket", None, "velto_signin_share", {"ticket": "\n"}, err("bad-ticket"), "adopt: bad-ticket"),
            ("share refused", lambda p: route_session(p, status=401, json_body={}), "velto_signin_share",
             {"ticket": "ticket-for-page-0001"}, err("refused"), "adopt: refused"),
            ("share stalled", lambda p: route_session(p, stall_headers=30), "velto_signin_share",
             {"ticket": "ticket-for-page-0001"}, err("unavailable"), "adopt: unavailable"),
        ]
        # These end before anything is sent.
        quiet = {"blank token", "token with a line feed", "blank ticket"}
        shell, page = self.open_shell()
        earlier = record_text("user-0", "earlier-refresh-token-000", 7)
        for name, routes, cmd, args, reply, line in cases:
            with self.subTest(name):
                self.platform.clear_routes()
                clear_records()
                store_record(earlier)
                if routes:
                    routes(self.platform)
                since = last_request_id(self.platform)
                self.assertEqual(self.invoke(page, cmd, args), reply)
                self.assertEqual(shell.lines()[-1], line)
                self.assertEqual(stored(), [earlier])
                self.assertFalse(os.path.exists(shell.lock_path))
                if name in quiet:
                    sent = [r["path"] for r in self.platform.requests() if r["id"] > since and r["path"].startswith("/api/")]
                    self.assertEqual(sent, [])

    def test_missing_argument_is_the_frameworks_error(self):
        shell, page = self.open_shell()
        for cmd, key in (("velto_signin_mint", "access"), ("velto_signin_share", "ticket")):
            with self.subTest(cmd):
                before = len(shell.lines())
                for args in ({}, {key: None}, {key: 5}):
                    r = self.invoke(page, cmd, args)
                    self.assertFalse(r["ok"])
                    self.assertIn(key, r["error"])
                    self.assertNotEqual(r["error"], "no")
                self.assertEqual(len(shell.lines()), before, "no job ran")

    def test_other_pages_get_no_but_forget_still_runs(self):
        shell, page = self.open_shell()
        route_ticket(self.platform)
        route_session(self.platform)
        self.platform.route("/api/auth/logout", method="POST", json_body={})

        # An extra window with command access, on the panel's own address.
        r = self.invoke(page, "velto_open_window", {"url": harness.PANEL_URL + "&extra=1", "label": "velto-zorvat-t",
                                                    "title": "extra"})
        self.assertEqual(r, ok(None))
        extra = self.platform.wait_page(lambda r: r["url"] == harness.PANEL_URL + "&extra=1")
        # The main window on another subdomain of the platform.
        mark = self.platform.last_report_id()
        self.platform.run_js(page, "setTimeout(function () { location.href = 'https://other.velto.io/page'; }, 50); return 1")
        other = self.platform.wait_page(lambda r: r["url"] == "https://other.velto.io/page", after=mark)

        for where, p in (("other subdomain", other), ("extra window", extra)):
            with self.subTest(where):
                store_record(record_text())
                for cmd, args in (("velto_signin_state", {}), ("velto_signin_mint", {"access": PAGE_TOKEN}),
                                  ("velto_signin_share", {"ticket": "ticket-for-page-0001"}),
                                  ("velto_signin_forget_here", {})):
                    self.assertEqual(self.invoke(p, cmd, args), err("no"), cmd)
                self.assertEqual(stored(), [record_text()])
                self.assertEqual(self.platform.requests(path="/api/sso/ticket"), [])
                # Forget needs no own page: it signs out from here as well.
                self.assertEqual(self.invoke(p, "velto_signin_forget"), ok(True))
                self.assertEqual(stored(), [])
        self.assertNotIn(CLEARS_HERE, shell.lines())

    def goto(self, page, url):
        mark = self.platform.last_report_id()
        self.platform.run_js(page, "setTimeout(function () { location.href = %s; }, 50); return 1" % json.dumps(url))
        return self.platform.wait_page(lambda r: r["url"] == url, after=mark)

    def test_calls_count_for_the_page_that_sent_them(self):
        # A page on another subdomain sends many calls and at once takes the main window to the
        # panel: the calls are still that page's, so none gets through, however late a worker
        # gets to them.
        shell, page = self.open_shell()
        route_ticket(self.platform, json_body={"ticket": "attacker-ticket-from-mint-01"})
        route_session(self.platform, user_id="attacker", refresh_token="attacker-refresh-token-0001")
        for cmd, args in (("velto_signin_share", {"ticket": "attacker-ticket-0001"}),
                          ("velto_signin_mint", {"access": "attacker-access-token"})):
            with self.subTest(cmd):
                foreign = self.goto(page, "https://other.velto.io/page")
                store_record(record_text())
                since = last_request_id(self.platform)
                mark = self.platform.last_report_id()
                self.platform.run_js(foreign, BUSY_WORKERS + """
                    for (var i = 0; i < 500; i++) __WEFT__.core.invoke(%s, %s).catch(function () {});
                    location.href = %s;
                    return 1;""" % (json.dumps(cmd), json.dumps(args), json.dumps(harness.PANEL_URL)))
                page = wait_main_page(self.platform, after=mark)
                # A worker task of the panel's: every earlier one has been taken when it answers.
                self.assertEqual(self.invoke(page, "velto_window_ctl", {"op": "none"}), err("velto_window_ctl: unknown op"))
                time.sleep(2)
                sent = [r["path"] for r in self.platform.requests() if r["id"] > since and r["path"].startswith("/api/")]
                self.assertEqual(sent, [])
                self.assertEqual(stored(), [record_text()])
        self.assertEqual(shell.lines(), ["start: own sign-in (no-record)"])

    def test_the_panels_call_counts_after_it_navigates_away(self):
        shell, page = self.open_shell()
        route_session(self.platform, user_id="user-9", refresh_token="shared-refresh-token-0009")
        mark = self.platform.last_report_id()
        self.platform.run_js(page, BUSY_WORKERS + """
            __WEFT__.core.invoke('velto_signin_share', {ticket: 'ticket-for-page-0001'}).catch(function () {});
            location.href = 'https://other.velto.io/page';
            return 1;""")
        self.platform.wait_page(lambda r: r["url"] == "https://other.velto.io/page", after=mark)
        shell.wait_line("adopt: shared record written")
        self.assertEqual([r["json"] for r in self.platform.requests(path="/api/sso/client-session")],
                         [{"ticket": "ticket-for-page-0001"}])
        self.assertEqual(stored_record()["user_id"], "user-9")

    def test_two_mints_at_once_one_is_busy(self):
        shell, page = self.open_shell()
        # The first mint holds the lock across a slow ticket answer; the second gives up at 3 s.
        route_ticket(self.platform, stall_headers=6)
        route_session(self.platform)
        results = self.platform.run_js(page, """
            var a = __probe.call('velto_signin_mint', {access: 'token-a'});
            var b = new Promise(function (r) { setTimeout(r, 300); })
                .then(function () { return __probe.call('velto_signin_mint', {access: 'token-b'}); });
            return await Promise.all([a, b]);""", timeout=60)
        self.assertEqual(results, [ok(True), err("busy")])
        self.assertEqual(len(self.platform.requests(path="/api/sso/ticket")), 1)
        self.assertEqual(sorted(shell.lines()[-2:]), ["mint: busy", "mint: shared record written"])
        self.assertEqual(stored_record()["user_id"], "user-2")

    def test_forget_here_while_another_shell_holds_the_lock(self):
        shell, page = self.open_shell()
        store_record(record_text())
        holder = harness.hold_lock(shell.lock_path)
        self.addCleanup(holder.release)
        mark = self.platform.last_report_id()
        self.assertEqual(self.invoke(page, "velto_signin_forget_here"), err("busy"))
        self.assertEqual(shell.lines()[-1], "forget: busy")
        self.assertNotIn(CLEARS_HERE, shell.lines())
        self.assertEqual(stored(), [record_text()])
        self.assertEqual(self.platform.run_js(page, "return location.href"), harness.PANEL_URL)
        self.assertEqual(self.platform.reports(lambda r: r["_id"] > mark and r.get("kind") == "load"), [])

    def test_switched_off_commands_answer_false_and_forget_here_still_cleans_up(self):
        start = harness.PANEL_URL + "&from=argument"
        shell = Shell(start, env={"VELTO_SHARED_SIGNIN": "0"}).start()
        self.addCleanup(shell.stop)
        self.addCleanup(shell.check_log, self, SECRETS)
        shell.wait_line("start: off")
        page = wait_main_page(self.platform, url=start)
        store_record(record_text())
        route_ticket(self.platform)
        route_session(self.platform)
        for cmd, args, reply in (("velto_signin_state", {}, ok({"signed_in": False})),
                                 ("velto_signin_mint", {"access": PAGE_TOKEN}, ok(False)),
                                 ("velto_signin_share", {"ticket": "ticket-for-page-0001"}, ok(False)),
                                 ("velto_signin_forget", {}, ok(False))):
            self.assertEqual(self.invoke(page, cmd, args), reply, cmd)
        self.assertEqual(shell.lines(), ["start: off"])
        self.assertEqual([r["path"] for r in self.platform.requests() if r["path"].startswith("/api/")], [])
        self.assertEqual(stored(), [record_text()])
        self.assertFalse(os.path.exists(shell.dir))

        # Forget here with the switch off: no job, but the page is cleaned up and sent to the panel.
        set_cookie(self.platform, page)
        mark = self.platform.last_report_id()
        since = last_request_id(self.platform)
        self.assertEqual(self.invoke(page, "velto_signin_forget_here"), ok(False))
        shell.wait_line(CLEARS_HERE)
        wait_main_page(self.platform, url=harness.PANEL_URL, after=mark)
        self.assertEqual([r["cookies"] for r in page_requests(self.platform, after_id=since)], [{}])
        self.assertEqual(stored(), [record_text()])
        self.assertEqual(shell.lines(), ["start: off", CLEARS_HERE])
