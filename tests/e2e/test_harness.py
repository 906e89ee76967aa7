"""Checks the test environment itself: names, trust, the platform's routes and its control API,
the keyring, the window manager, and a real WebKit webview reporting back."""

import json
import os
import socket
import ssl
import subprocess
import sys
import urllib.error
import urllib.request

import harness


def fetch(url, method="GET", body=None, headers=None, timeout=10, context=None):
    req = urllib.request.Request(url, data=body, method=method, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=timeout, context=context) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


class Network(harness.TestCase):
    def test_hosts_resolve_to_the_platform(self):
        for name in ("app.velto.io", "kemo.velto.io", "velto.io", "other.velto.io",
                     "two.levels.velto.io", "foreign.example"):
            self.assertEqual(socket.gethostbyname(name), os.environ["VELTO_TEST_PLATFORM_ADDR"], name)

    def test_system_trust_includes_the_test_ca(self):
        # Python's default context reads the same system bundle as libcurl and GnuTLS.
        self.platform.route("/api/ping", host="app.velto.io", json_body={"pong": True})
        status, body = fetch("https://app.velto.io/api/ping", context=ssl.create_default_context())
        self.assertEqual((status, json.loads(body)), (200, {"pong": True}))
        r = self.platform.requests(path="/api/ping")[0]
        self.assertEqual((r["host"], r["scheme"], r["port"]), ("app.velto.io", "https", 443))

    def test_untrusted_certificates_are_refused(self):
        for url in ("https://untrusted.velto.io/", "https://app.velto.io:%s/" % os.environ["VELTO_TEST_UNTRUSTED_PORT"]):
            with self.subTest(url=url), self.assertRaises(urllib.error.URLError) as cm:
                fetch(url, context=ssl.create_default_context())
            self.assertIsInstance(cm.exception.reason, ssl.SSLCertVerificationError)
        self.platform.set_cert("untrusted")
        with self.assertRaises(urllib.error.URLError):
            fetch("https://app.velto.io/", context=ssl.create_default_context())

    def test_curl_and_refused_connection(self):
        self.platform.route("/api/auth/refresh", method="POST", status=401, json_body={"error": "expired"})
        r = subprocess.run(["curl", "-sS", "-X", "POST", "-H", "Cookie: a=1; b=2", "-d", '{"x":1}',
                            "-w", "\n%{http_code}", "https://app.velto.io/api/auth/refresh"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.splitlines(), ['{"error": "expired"}', "401"])
        req = self.platform.requests(path="/api/auth/refresh")[0]
        self.assertEqual((req["method"], req["json"], req["cookies"]), ("POST", {"x": 1}, {"a": "1", "b": "2"}))
        r = subprocess.run(["curl", "-sS", "https://closed.velto.io/"], stderr=subprocess.PIPE,
                           stdout=subprocess.DEVNULL, timeout=30)
        self.assertEqual(r.returncode, 7)  # couldn't connect


class ExecMode(harness.TestCase):
    def test_exit_status_and_variables_reach_the_caller(self):
        # A nested run gets namespaces of its own; what a gtest binary sees is the same.
        script = ('curl -sS -o /dev/null -w "%{http_code}" "$VELTO_TEST_CONTROL_URL/status" && '
                  'test -n "$DISPLAY" && test -n "$DBUS_SESSION_BUS_ADDRESS" && exit 7')
        cases = [(["sh", "-c", script], 7, "200"), (["sh", "-c", "kill -TERM $$"], 128 + 15, "")]
        for cmd, status, out in cases:
            with self.subTest(cmd=cmd):
                r = subprocess.run([sys.executable, os.path.join(harness.HERE, "run.py"), "--exec", *cmd],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)
                self.assertEqual((r.returncode, r.stdout), (status, out), r.stderr)


class Routes(harness.TestCase):
    def test_answers(self):
        p = self.platform
        cases = [  # (route, expected status, expected body)
            (dict(status=204), 204, b""),
            (dict(status=302, headers={"Location": "/elsewhere"}), 302, b""),
            (dict(status=429, json_body={"error": "slow down"}), 429, b'{"error": "slow down"}'),
            (dict(status=500, body="<html>oops"), 500, b"<html>oops"),
            (dict(body_b64="AAEC"), 200, b"\x00\x01\x02"),
        ]
        opener = urllib.request.build_opener(NoRedirect)
        for i, (spec, status, body) in enumerate(cases):
            with self.subTest(spec=spec):
                p.route("/case/%d" % i, **spec)
                try:
                    with opener.open("https://kemo.velto.io/case/%d" % i, timeout=10) as r:
                        got = (r.status, r.read())
                except urllib.error.HTTPError as e:
                    got = (e.code, e.read())
                self.assertEqual(got, (status, body))

    def test_host_method_query_and_times(self):
        p = self.platform
        p.route("/x", host="*.velto.io", body="any subdomain")
        p.route("/x", host="kemo.velto.io", method="POST", body="kemo post")
        p.route("/x?a=1", body="with query", times=1)
        self.assertEqual(fetch("https://app.velto.io/x")[1], b"any subdomain")
        self.assertEqual(fetch("https://kemo.velto.io/x", method="POST", body=b"")[1], b"kemo post")
        self.assertEqual(fetch("https://app.velto.io/x?a=1")[1], b"with query")
        self.assertEqual(fetch("https://app.velto.io/x?a=1")[1], b"any subdomain")  # used up
        self.assertEqual(fetch("https://foreign.example/api/none")[0], 404)

    def test_stalls_and_drops(self):
        p = self.platform
        p.route("/stall-headers", stall_headers=5, body="late")
        p.route("/stall-body", stall_body=5, body="0123456789", body_prefix=3)
        p.route("/drop", drop=True)
        with self.assertRaises((socket.timeout, TimeoutError, urllib.error.URLError)):
            fetch("https://app.velto.io/stall-headers", timeout=1)
        with urllib.request.urlopen("https://app.velto.io/stall-body", timeout=1) as r:
            self.assertEqual(r.status, 200)
            self.assertEqual(r.read(3), b"012")
            with self.assertRaises((socket.timeout, TimeoutError)):
                r.read()
        with self.assertRaises((urllib.error.URLError, ConnectionError, http_client_errors())):
            fetch("https://app.velto.io/drop")

    def test_down_and_up_again(self):
        p = self.platform
        p.stop()
        with self.assertRaises(urllib.error.URLError) as cm:
            fetch("https://app.velto.io/")
        self.assertIsInstance(cm.exception.reason, ConnectionRefusedError)
        p.start()
        self.assertEqual(fetch("https://app.velto.io/")[0], 200)

    def test_control_api(self):
        ctl = os.environ["VELTO_TEST_CONTROL_URL"]
        route = {"path": "/api/sso/ticket", "method": "POST", "status": 200, "json": {"ticket": "t"}}
        status, body = fetch(ctl + "/routes", "POST", json.dumps(route).encode())
        self.assertEqual(status, 200, body)
        self.assertEqual(fetch("https://app.velto.io/api/sso/ticket", "POST", b"{}")[1], b'{"ticket": "t"}')
        status, body = fetch(ctl + "/requests?path=/api/sso/ticket")
        self.assertEqual([r["method"] for r in json.loads(body)], ["POST"])
        self.assertEqual(fetch(ctl + "/routes", "POST", b'{"path": "/a", "bogus": 1}')[0], 400)
        self.assertEqual(fetch(ctl + "/down", "POST", b"")[0], 200)
        with self.assertRaises(urllib.error.URLError):
            fetch("https://app.velto.io/")
        self.assertEqual(fetch(ctl + "/up", "POST", b"")[0], 200)
        self.assertEqual(fetch("https://app.velto.io/")[0], 200)


class Keyring(harness.TestCase):
    def test_store_lookup_clear(self):
        harness.secret_store('{"v":1}', service=harness.SIGNIN_SERVICE, username="shared")
        self.assertEqual(harness.secret_lookup(service=harness.SIGNIN_SERVICE, username="shared"), '{"v":1}')
        items = harness.secret_search(service=harness.SIGNIN_SERVICE)
        self.assertEqual([(i["secret"], i["attributes"]) for i in items],
                         [('{"v":1}', {"service": harness.SIGNIN_SERVICE, "username": "shared"})])
        self.assertEqual(harness.keyring_default_collection(),
                         ("/org/freedesktop/secrets/collection/login", False))
        harness.secret_clear(service=harness.SIGNIN_SERVICE, username="shared")
        self.assertIsNone(harness.secret_lookup(service=harness.SIGNIN_SERVICE, username="shared"))

    def test_bus_without_keyring_fails_at_once(self):
        r = subprocess.run(["secret-tool", "lookup", "service", "x"], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True, timeout=20,
                           env=harness.child_env({"DBUS_SESSION_BUS_ADDRESS": os.environ["VELTO_TEST_BARE_BUS_ADDRESS"]}))
        self.assertEqual(r.returncode, 1)
        self.assertIn("org.freedesktop.secrets", r.stderr)


class LockFiles(harness.TestCase):
    def test_holder_creates_and_removes(self):
        path = os.path.join(harness.shared_signin_dir(), "device.lock")
        holder = harness.hold_lock(path)
        with open(path) as f:
            self.assertRegex(f.read(), r"^\d+\n$")
        with self.assertRaises(FileExistsError):
            os.open(path, os.O_CREAT | os.O_EXCL | os.O_WRONLY)
        holder.release()
        self.assertFalse(os.path.exists(path))


class Stubs(harness.TestCase):
    def test_stub_records_and_answers(self):
        say = harness.stub_program("spd-say", status=3, stdout="said\n")
        r = subprocess.run(["sh", "-c", "spd-say -r 10 'hello there'"], env=harness.child_env(),
                           stdout=subprocess.PIPE, text=True, timeout=20)
        self.assertEqual((r.returncode, r.stdout), (3, "said\n"))
        self.assertEqual([c["argv"] for c in say.calls()], [["-r", "10", "hello there"]])


class Webview(harness.TestCase):
    def test_bare_webview_loads_reports_and_runs_js(self):
        binary = harness.bare_webview_binary()
        if not os.path.exists(binary):
            self.fail("build bench/bare_webview first: " + binary)
        self.platform.page("/app/mirel-desk", title="harness page")
        wv = harness.start([binary, harness.PANEL_URL], name="bare_webview")
        load = self.platform.wait_page(lambda r: r["url"] == harness.PANEL_URL, timeout=60)
        self.assertEqual(load["title"], "harness page")
        self.assertEqual(load["_host"], "app.velto.io")
        self.assertEqual(self.platform.run_js(load, "return location.host + ' ' + (1 + 2);"), "app.velto.io 3")
        with self.assertRaises(harness.PlatformError) as cm:
            self.platform.run_js(load, "throw new Error('boom');")
        self.assertEqual(str(cm.exception), "boom")
        # No page API in a bare webview: invoke reports that instead of hanging.
        self.assertEqual(self.platform.invoke(load, "velto_app_ready"),
                         {"ok": False, "error": "no invoke API on this page"})
        wv.wait_output(r"first load-finished after [\d.]+ ms", stream="stdout")

        # The window manager is there: maximize, full screen and focus reach the window.
        win = wv.window()
        self.assertEqual(win.title(), "bare_webview")
        self.assertTrue(win.decorated())
        win.maximize()
        harness.wait_for(win.maximized, what="maximized")
        win.unmaximize()
        harness.wait_for(lambda: not win.maximized(), what="unmaximized")
        win.set_fullscreen(True)
        harness.wait_for(win.fullscreen, what="fullscreen")
        self.assertEqual(win.size(), harness.screen_size())
        win.set_fullscreen(False)
        harness.wait_for(lambda: not win.fullscreen(), what="not fullscreen")
        # A client that asks for no decorations (as GTK does for an undecorated window).
        harness.x11("xprop", "-id", str(win.id), "-f", "_MOTIF_WM_HINTS", "32c", "-set",
                    "_MOTIF_WM_HINTS", "2, 0, 0, 0, 0")
        harness.wait_for(lambda: not win.decorated(), what="undecorated")
        self.assertEqual(win.motif_hints()[:3], (2, 0, 0))
        other = harness.open_other_window("focus thief")
        harness.wait_for(other.focused, what="focus on the other window")
        win.activate()
        harness.wait_for(win.focused, what="focus back")
        win.close()
        self.assertEqual(wv.wait(20), 0)


    def test_sandboxed_web_process_loads_and_reports(self):
        # bubblewrap inside these namespaces, as root: the web process starts and the page runs.
        wv = harness.start([harness.bare_webview_binary(), "https://kemo.velto.io/sandboxed", "--sandbox"],
                           name="bare_webview")
        load = self.platform.wait_page(lambda r: r["url"] == "https://kemo.velto.io/sandboxed", timeout=60)
        self.assertEqual(self.platform.run_js(load, "return navigator.onLine;"), True)
        self.assertTrue(wv.alive())


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *a, **kw):
        return None


def http_client_errors():
    import http.client
    return http.client.HTTPException
