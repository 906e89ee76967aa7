"""The start-up hand-off of the shared sign-in, against the real shell, keyring and platform."""

import os
import urllib.parse

import harness
from signin_shell import (ACCESS, ELSEWHERE, HANDOFF, NEW_REFRESH, NEXT_PATH, OLD_REFRESH, TICKET, Shell,
                          api_calls, clear_records, handoff_address, now_ms, quiet_for, record_text,
                          route_handoff_page, route_refresh, route_ticket, store_record, stored,
                          stored_record, wait_main_page)

SECRETS = (OLD_REFRESH, NEW_REFRESH, ACCESS, TICKET, "https://")


class StartHandOff(harness.TestCase):
    def setUp(self):
        super().setUp()
        clear_records()
        self.addCleanup(clear_records)

    def launch(self, *args, **kw):
        shell = Shell(*args, **kw).start()
        self.addCleanup(shell.stop)
        self.addCleanup(shell.check_log, self, SECRETS)
        return shell

    def test_stored_record_opens_the_hand_off_address_and_is_renewed(self):
        store_record(record_text("user-1", OLD_REFRESH, 1))
        route_refresh(self.platform)
        route_ticket(self.platform)
        route_handoff_page(self.platform)
        started = now_ms()
        shell = self.launch()

        load = self.platform.wait_page(lambda r: r["url"].startswith(harness.PLATFORM_ORIGIN + "/api/sso/session"),
                                       timeout=60)
        self.assertEqual(load["url"], handoff_address(TICKET))
        # The page global keeps the start address, never the hand-off address.
        self.assertEqual(load["values"]["__VT_PANEL_URL"], harness.PANEL_URL)
        query = urllib.parse.parse_qs(self.platform.requests(path="/api/sso/session")[0]["query"])
        self.assertEqual(query, {"ticket": [TICKET], "next": [NEXT_PATH]})

        refresh = self.platform.requests(path="/api/auth/refresh")
        self.assertEqual([r["json"] for r in refresh], [{"refreshToken": OLD_REFRESH}])
        ticket = self.platform.requests(path="/api/sso/ticket")
        self.assertEqual([r["headers"].get("authorization") for r in ticket], ["Bearer " + ACCESS])
        self.assertEqual(ticket[0]["json"], {"panel": "kemo-desktop"})

        shell.wait_line(HANDOFF)
        record = stored_record()
        self.assertEqual((record["v"], record["user_id"], record["refresh_token"]), (1, "user-1", NEW_REFRESH))
        self.assertGreaterEqual(record["updated_at"], started - 1000)
        self.assertFalse(os.path.exists(shell.lock_path))

        # A sign-out elsewhere brings the window back to the start address, not the hand-off.
        mark = self.platform.last_report_id()
        shell.write_stamp("%d\n" % now_ms())
        shell.wait_line(ELSEWHERE, timeout=20)
        wait_main_page(self.platform, after=mark, timeout=30)

    def test_lock_left_by_a_crashed_shell_is_taken_over(self):
        store_record(record_text())
        route_refresh(self.platform)
        route_ticket(self.platform)
        route_handoff_page(self.platform)
        shell = Shell()
        harness.write_stale_lock(shell.lock_path, age=60)
        shell.start()
        self.addCleanup(shell.stop)
        shell.wait_line(HANDOFF)
        self.platform.wait_page(lambda r: r["url"] == handoff_address(TICKET), timeout=60)
        self.assertFalse(os.path.exists(shell.lock_path))

    def test_fallbacks_open_the_start_address(self):
        # (name, routes, reason, what the keyring holds afterwards)
        short_rotation = {"token": ACCESS, "refreshToken": "r" * 15}
        cases = [
            ("refresh 401", lambda p: route_refresh(p, status=401, json_body={"error": "expired"}), "refused", "gone"),
            ("refresh 403", lambda p: route_refresh(p, status=403, json_body={}), "refused", "gone"),
            ("ticket 403", lambda p: (route_refresh(p), route_ticket(p, status=403, json_body={})), "refused", "gone"),
            ("refresh 500", lambda p: route_refresh(p, status=500, json_body={"error": "x"}), "offline", "same"),
            ("refresh not JSON", lambda p: route_refresh(p, json_body=None, body="<html>oops",
                                                         content_type="text/html"), "offline", "same"),
            ("refresh without refreshToken", lambda p: route_refresh(p, json_body={"token": ACCESS}), "offline", "same"),
            ("refresh dropped", lambda p: route_refresh(p, drop=True), "offline", "same"),
            ("refresh stalled", lambda p: route_refresh(p, stall_headers=30), "offline", "same"),
            ("refresh body stalled", lambda p: route_refresh(p, stall_body=30), "offline", "same"),
            ("rotated token of 15 bytes", lambda p: route_refresh(p, json_body=short_rotation), "no-vault", "same"),
            ("rotated token with a space", lambda p: route_refresh(
                p, json_body={"token": ACCESS, "refreshToken": "refresh token 0123456"}), "no-vault", "same"),
            ("ticket 500", lambda p: (route_refresh(p), route_ticket(p, status=500, json_body={})), "offline", "renewed"),
            ("ticket of 15 bytes", lambda p: (route_refresh(p), route_ticket(p, json_body={"ticket": "t" * 15})),
             "offline", "renewed"),
            ("ticket as a number", lambda p: (route_refresh(p), route_ticket(p, json_body={"ticket": 1234567890123456789})),
             "offline", "renewed"),
            ("ticket stalled", lambda p: (route_refresh(p), route_ticket(p, stall_headers=30)), "offline", "renewed"),
        ]
        for name, routes, reason, after in cases:
            with self.subTest(name):
                self.platform.reset()
                clear_records()
                store_record(record_text("user-1", OLD_REFRESH, 1))
                routes(self.platform)
                shell = self.launch()
                shell.wait_line("start: own sign-in (%s)" % reason, timeout=60)
                wait_main_page(self.platform)
                if after == "gone":
                    self.assertEqual(stored(), [])
                elif after == "same":
                    self.assertEqual(stored(), [record_text("user-1", OLD_REFRESH, 1)])
                else:
                    self.assertEqual(stored_record()["refresh_token"], NEW_REFRESH)
                self.assertFalse(os.path.exists(shell.lock_path))
                self.assertEqual(len(shell.lines()), 1, shell.lines())
                shell.stop()

    def test_no_usable_record_calls_no_server(self):
        cases = [("no entry", None), ("not JSON", "garbage"), ("version 2", '{"v":2,"user_id":"u","refresh_token":"%s"}'
                                                                % OLD_REFRESH),
                 ("token too short", record_text(refresh_token="short"))]
        for name, secret in cases:
            with self.subTest(name):
                self.platform.reset()
                clear_records()
                if secret is not None:
                    store_record(secret)
                route_refresh(self.platform)
                shell = self.launch()
                shell.wait_line("start: own sign-in (no-record)")
                wait_main_page(self.platform)
                self.assertEqual(api_calls(self.platform), [])
                # A damaged entry is left alone for whoever wrote it.
                self.assertEqual(stored(), [] if secret is None else [secret])
                self.assertFalse(os.path.exists(shell.lock_path))
                self.assertTrue(os.path.isdir(shell.dir), "the lock was taken (folder created)")
                shell.stop()

    def test_lock_held_elsewhere_is_busy_without_server_call(self):
        store_record(record_text())
        route_refresh(self.platform)
        route_ticket(self.platform)
        shell = Shell()
        holder = harness.hold_lock(shell.lock_path)
        self.addCleanup(holder.release)
        shell.start()
        self.addCleanup(shell.stop)
        shell.wait_line("start: own sign-in (busy)")
        wait_main_page(self.platform)
        self.assertEqual(api_calls(self.platform), [])
        self.assertEqual(stored(), [record_text()])
        self.assertTrue(os.path.exists(shell.lock_path), "the holder's lock stays")

    def test_switched_off_touches_nothing(self):
        for value in ("0", " 0\n", "\t0 "):
            with self.subTest(repr(value)):
                self.platform.reset()
                store_record(record_text())
                route_refresh(self.platform)
                shell = self.launch(env={"VELTO_SHARED_SIGNIN": value})
                shell.wait_line("start: off")
                load = wait_main_page(self.platform)
                self.assertEqual(api_calls(self.platform), [])
                self.assertEqual(stored(), [record_text()])
                self.assertFalse(os.path.exists(shell.dir), "no folder, no lock")

                # No watcher and no focus handler: a sign-out elsewhere leaves this page alone.
                mark = self.platform.last_report_id()
                shell.write_stamp("%d\n" % now_ms())
                self.assertEqual(quiet_for(shell, ELSEWHERE, 4), 0)
                self.assertEqual(self.platform.reports(lambda r: r["_id"] > mark and r.get("kind") == "load"), [])
                self.assertEqual(self.platform.run_js(load, "return location.href"), harness.PANEL_URL)
                shell.stop()

    def test_switch_values_that_stay_on(self):
        for value in ("", "1", "00", "false", "off", "no"):
            with self.subTest(repr(value)):
                self.platform.reset()
                shell = self.launch(env={"VELTO_SHARED_SIGNIN": value})
                shell.wait_line("start: own sign-in (no-record)")
                shell.stop()

    def test_broken_keyring_opens_the_window_and_keeps_the_record(self):
        store_record(record_text())
        route_refresh(self.platform)
        route_ticket(self.platform)
        # No secret service at all on this shell's bus.
        shell = self.launch(env={"DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(harness.env_tmp(), "no-bus")})
        shell.wait_line("start: own sign-in (no-vault)", timeout=90)
        wait_main_page(self.platform)
        self.assertEqual(api_calls(self.platform), [])
        self.assertFalse(os.path.exists(shell.lock_path))
        shell.stop()
        self.assertEqual(stored(), [record_text()])

    def test_locked_keyring_opens_the_window_and_keeps_the_record(self):
        store_record(record_text())
        route_refresh(self.platform)
        harness.lock_keyring()
        try:
            shell = self.launch()
            shell.wait_line("start: own sign-in (no-vault)", timeout=90)
            wait_main_page(self.platform)
            self.assertEqual(api_calls(self.platform), [])
            shell.stop()
        finally:
            harness.unlock_keyring()
        self.assertEqual(stored(), [record_text()])

    def test_stamp_at_start_is_the_baseline(self):
        # A stamp older than this start, garbled or negative, is never acted on.
        for text in ("%d\n" % (now_ms() - 60000), "-42\n", "not a number\n", ""):
            with self.subTest(repr(text)):
                self.platform.reset()
                shell = Shell()
                shell.write_stamp(text)
                shell.start()
                self.addCleanup(shell.stop)
                shell.wait_line("start: own sign-in (no-record)")
                wait_main_page(self.platform)
                self.assertEqual(quiet_for(shell, ELSEWHERE, 3.5), 0)
                shell.stop()
