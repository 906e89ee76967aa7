"""What the sign-in tests of the shell share: a shell launch with its own sign-in folder and
browsing data, the shared record in the keyring, the platform's sign-in routes, and the shell's
sign-in log."""

import json
import os
import tempfile
import time
import urllib.parse

import harness

LOG_PREFIX = "[velto-signin] "
HANDOFF = "start: shared session \u2192 ticket hand-off"
ELSEWHERE = "signed out elsewhere: clearing this app's cookies and showing the sign-in wall"
CLEARS_HERE = "forget: this app clears its cookies now"
REASONS = ("no-record", "refused", "offline", "busy", "no-vault")
ERRORS = ("busy", "refused", "no-vault", "unavailable", "bad-reply", "bad-token", "bad-ticket")
# Every line the shell may write: nothing else (no token, ticket, address or error text).
KNOWN_LINES = ({"start: off", HANDOFF, ELSEWHERE, CLEARS_HERE, "mint: shared record written",
                "adopt: shared record written", "forget: record removed", "forget: no record"}
               | {"start: own sign-in (%s)" % r for r in REASONS}
               | {"%s: %s" % (job, e) for job in ("mint", "adopt", "forget") for e in ERRORS})

NEXT_PATH = harness.PANEL_PATH + "?" + harness.PANEL_QUERY
HANDOFF_PREFIX = harness.PLATFORM_ORIGIN + "/api/sso/session?"
SCHEMA = "io.velto.desktop.Signin"

OLD_REFRESH = "old-refresh-token-0123456789"
NEW_REFRESH = "new-refresh-token-abcdefghij"
ACCESS = "access-token-from-refresh"
TICKET = "ticket+from/the=platform-0001"


def now_ms():
    return int(time.time() * 1000)


# ---- the shared record in the keyring -----------------------------------------------------------

def record_text(user_id="user-1", refresh_token=OLD_REFRESH, updated_at=1):
    return json.dumps({"v": 1, "user_id": user_id, "refresh_token": refresh_token, "updated_at": updated_at},
                      separators=(",", ":"))


def store_record(text):
    """Puts `text` in the entry just as the shell's own store would (same attributes)."""
    harness.secret_store(text, service=harness.SIGNIN_SERVICE, username="shared", target="default",
                         label="Velto desktop sign-in (test)", **{"xdg:schema": SCHEMA})


def stored():
    """The secrets of the entry (normally none or one)."""
    return [i.get("secret") for i in harness.secret_search(service=harness.SIGNIN_SERVICE, username="shared")]


def stored_record():
    texts = stored()
    if len(texts) != 1:
        raise AssertionError("expected one shared record, found %r" % texts)
    return json.loads(texts[0])


def clear_records():
    harness.secret_clear(service=harness.SIGNIN_SERVICE, username="shared")


# ---- platform routes ----------------------------------------------------------------------------

def route_refresh(platform, **answer):
    answer.setdefault("json_body", {"token": ACCESS, "refreshToken": NEW_REFRESH})
    return platform.route("/api/auth/refresh", method="POST", **answer)


def route_ticket(platform, **answer):
    answer.setdefault("json_body", {"ticket": TICKET})
    return platform.route("/api/sso/ticket", method="POST", **answer)


def route_session(platform, user_id="user-2", refresh_token="minted-refresh-token-0001", **answer):
    answer.setdefault("json_body", {"user": {"id": user_id, "name": "Test"}, "token": "session-access",
                                    "refreshToken": refresh_token})
    return platform.route("/api/sso/client-session", method="POST", **answer)


def route_handoff_page(platform):
    return platform.page("/api/sso/session", method="GET", title="hand-off")


def api_calls(platform):
    return [(r["method"], r["path"]) for r in platform.requests() if r["path"].startswith("/api/")
            and r["path"] != "/api/sso/session"]


def handoff_address(ticket):
    enc = lambda s: urllib.parse.quote(s, safe="-._~")
    return HANDOFF_PREFIX + "ticket=" + enc(ticket) + "&next=" + enc(NEXT_PATH)


# ---- the shell ----------------------------------------------------------------------------------

class Shell:
    """One shell process with its own shared sign-in folder and its own browsing data."""

    def __init__(self, *args, env=None, signin_dir=None):
        self.base = tempfile.mkdtemp(prefix="signin-shell-", dir=harness.env_tmp())
        self.dir = signin_dir or os.path.join(self.base, "signin")
        extra = {"VELTO_SIGNIN_DIR": self.dir,
                 "XDG_DATA_HOME": os.path.join(self.base, "data"),
                 "XDG_CACHE_HOME": os.path.join(self.base, "cache"),
                 "XDG_CONFIG_HOME": os.path.join(self.base, "config")}
        extra.update(env or {})
        self.args = args
        self.env = extra
        self.proc = None

    def start(self):
        self.proc = harness.start_shell(*self.args, env=self.env)
        return self

    @property
    def lock_path(self):
        return os.path.join(self.dir, "device.lock")

    @property
    def stamp_path(self):
        return os.path.join(self.dir, "signed-out-at")

    def write_stamp(self, text):
        os.makedirs(self.dir, exist_ok=True)
        with open(self.stamp_path, "w") as f:
            f.write(text)

    def read_stamp(self):
        with open(self.stamp_path) as f:
            return f.read()

    def lines(self):
        """The shell's sign-in log lines, prefix removed."""
        return [l[len(LOG_PREFIX):] for l in self.proc.stderr.splitlines() if l.startswith(LOG_PREFIX)]

    def count(self, text):
        return self.lines().count(text)

    def wait_line(self, text, timeout=40, count=1):
        harness.wait_for(lambda: self.count(text) >= count, timeout, interval=0.05,
                         what="log line %r x%d (have %r)" % (text, count, self.lines()))
        return time.monotonic()

    def check_log(self, test, secrets=()):
        """Every sign-in line is one of the shell's own texts and carries no secret."""
        for line in self.lines():
            test.assertIn(line, KNOWN_LINES)
            for s in secrets:
                test.assertNotIn(s, line)

    def stop(self):
        if self.proc:
            self.proc.stop()


def wait_main_page(platform, url=harness.PANEL_URL, after=0, timeout=60):
    return platform.wait_page(lambda r: r["url"] == url, after=after, timeout=timeout)


def page_requests(platform, path=harness.PANEL_PATH, after_id=0):
    return [r for r in platform.requests(path=path, method="GET") if r["id"] > after_id]


def last_request_id(platform):
    reqs = platform.requests(internal=True)
    return reqs[-1]["id"] if reqs else 0


def set_cookie(platform, page):
    """Sets a session cookie on the panel host from the page; checks the platform gets it."""
    platform.run_js(page, "document.cookie = 'vt_session=abc123; path=/; Secure; max-age=3600';"
                          "await fetch('/cookie-check', {cache: 'no-store'}); return document.cookie;")
    seen = platform.requests(path="/cookie-check")[-1]["cookies"]
    if seen.get("vt_session") != "abc123":
        raise AssertionError("the cookie did not reach the platform: %r" % seen)


def quiet_for(shell, text, seconds):
    """Waits `seconds`, then gives how often `text` was logged meanwhile."""
    before = shell.count(text)
    time.sleep(seconds)
    return shell.count(text) - before

