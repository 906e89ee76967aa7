"""The test platform: HTTPS (and HTTP) servers that stand in for the Velto platform inside the
test namespace.

One `Platform` serves every test host name (app.velto.io, kemo.velto.io, ...) with one
certificate signed by the test CA. Routes are programmed per host, method and path; every
request is recorded; pages that include /__probe.js report back what they see and can be
driven from the test (`run_js`). Python tests use the object in-process; tests in other
languages use the control API (plain HTTP on 127.0.0.1, see README.md).
"""

import base64
import fnmatch
import http.server
import itertools
import json
import os
import socket
import socketserver
import ssl
import sys
import threading
import traceback
import time
import urllib.parse

INTERNAL_PATHS = ("/__probe.js", "/__report", "/__poll")

DEFAULT_GLOBALS = [
    "__VT_PANEL_URL", "__VT_BOOT_LANG", "__VELTO_DESKTOP__",
    "__VELTO_DESKTOP_BRIDGE_INSTALLED__", "__VT_SCOPE_GUARD__", "__vtScopeTarget", "__WEFT__",
]

PROBE_JS = r"""
(function () {
  'use strict';
  if (window.__probe) return;
  var me = document.currentScript && document.currentScript.src ? new URL(document.currentScript.src) : null;
  var auto = !me || me.searchParams.get('auto') !== '0';
  var page = Date.now().toString(36) + '-' + Math.random().toString(36).slice(2, 10);
  var DEFAULT_GLOBALS = %(globals)s;
  function errText(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    try { return JSON.stringify(e); } catch (_) { return String(e); }
  }
  function jsonable(v) {
    if (typeof v === 'function') return '[function]';
    if (v === undefined) return null;
    try { return JSON.parse(JSON.stringify(v)); } catch (_) { return String(v); }
  }
  function post(obj) {
    obj.page = page;
    obj.url = location.href;
    return fetch('/__report', {method: 'POST', headers: {'Content-Type': 'application/json'},
                               body: JSON.stringify(obj), keepalive: true, cache: 'no-store'})
      .then(function () { return true; }, function () { return false; });
  }
  // A result goes out before the job's page can go on: a job that closes its window or
  // leaves its page would lose a fetch still on its way.
  function postNow(obj) {
    obj.page = page;
    obj.url = location.href;
    try {
      var x = new XMLHttpRequest();
      x.open('POST', '/__report', false);
      x.setRequestHeader('Content-Type', 'application/json');
      x.send(JSON.stringify(obj));
    } catch (e) {
      post(obj);
    }
  }
  function readGlobals(names) {
    var values = {}, types = {};
    (names || DEFAULT_GLOBALS).forEach(function (n) {
      var v;
      try { v = window[n]; } catch (e) { v = undefined; }
      types[n] = typeof v;
      values[n] = jsonable(v);
    });
    return {values: values, types: types};
  }
  async function invoke(cmd, args) {
    try {
      if (!window.__WEFT__ || !window.__WEFT__.core || typeof window.__WEFT__.core.invoke !== 'function')
        return {ok: false, error: 'no invoke API on this page'};
      var v = await window.__WEFT__.core.invoke(cmd, args === undefined ? {} : args);
      return {ok: true, value: jsonable(v)};
    } catch (e) {
      return {ok: false, error: errText(e)};
    }
  }
  var probe = {
    page: page,
    report: function (obj) { return post(Object.assign({kind: 'custom'}, obj || {})); },
    invoke: async function (cmd, args, tag) {
      var r = await invoke(cmd, args);
      await post(Object.assign({kind: 'invoke', tag: tag === undefined ? null : tag, cmd: cmd}, r));
      return r;
    },
    call: invoke,
    globals: function (names, tag) {
      var g = readGlobals(names);
      return post({kind: 'globals', tag: tag === undefined ? null : tag, values: g.values, types: g.types});
    },
    readGlobals: readGlobals,
  };
  window.__probe = probe;

  async function run(job) {
    var r;
    try {
      var fn = (0, eval)('(async function () {\n' + job.code + '\n})');
      r = {ok: true, value: jsonable(await fn())};
    } catch (e) {
      r = {ok: false, error: errText(e)};
    }
    postNow(Object.assign({kind: 'result', id: job.id}, r));
  }
  async function pollLoop() {
    for (;;) {
      try {
        var res = await fetch('/__poll?page=' + encodeURIComponent(page), {cache: 'no-store'});
        if (res.status === 200) { var job = await res.json(); run(job); continue; }
        if (res.status === 410) return;
      } catch (e) {
        await new Promise(function (r) { setTimeout(r, 250); });
      }
    }
  }
  function onLoad() {
    var g = readGlobals();
    post({kind: 'load', title: document.title, referrer: document.referrer, values: g.values, types: g.types});
    pollLoop();
  }
  if (auto) {
    if (document.readyState === 'complete') onLoad();
    else window.addEventListener('load', onLoad);
  }
})();
""" % {"globals": json.dumps(DEFAULT_GLOBALS)}

PROBE_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>%(title)s</title>
<script src="/__probe.js"></script></head>
<body><h1>%(title)s</h1><p id="where"></p></body></html>
"""


def probe_page(title="Velto test page", extra_head=""):
    """HTML text of a page that loads the probe (reports "load", then takes run_js jobs)."""
    return PROBE_PAGE.replace("</head>", extra_head + "</head>") % {"title": title}


class PlatformError(Exception):
    pass


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, addr, platform, scheme, tls):
        self.platform = platform
        self.scheme = scheme
        self.tls = tls  # callable giving the SSLContext to use now, or None for plain HTTP
        super().__init__(addr, _Handler, bind_and_activate=True)

    def server_bind(self):
        # Skip HTTPServer.server_bind: it looks the address up with getfqdn, which can be slow.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]

    def process_request_thread(self, request, client_address):
        self.platform._track(request, True)
        try:
            if self.tls is not None:
                raw = request
                if self.platform._stall == "handshake" and self.server_address == (self.platform.addr,
                                                                                    self.platform.https_port):
                    # TCP is up, but no TLS answer ever comes.
                    self.platform._sleep(120, until=self.platform._stall_changed)
                    self.shutdown_request(raw)
                    self.platform._track(raw, False)
                    return
                raw.settimeout(10)
                try:
                    request = self.tls().wrap_socket(raw, server_side=True)
                except (ssl.SSLError, OSError):
                    # The client refused our certificate or went away: nothing to serve.
                    self.shutdown_request(raw)
                    return
                finally:
                    self.platform._track(raw, False)
                self.platform._track(request, True)
            request.settimeout(120)
            super().process_request_thread(request, client_address)
        finally:
            self.platform._track(request, False)

    def handle_error(self, request, client_address):
        # Broken connections are part of the tests (stalls, drops, refused certificates); any
        # other error is a fault in the platform or in a test's handler, so show it.
        exc = sys.exc_info()[1]
        if not isinstance(exc, (OSError, ssl.SSLError)):
            traceback.print_exc()


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "VeltoTestPlatform/1"

    def log_message(self, fmt, *args):
        pass

    def _any(self):
        self.server.platform._handle(self)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = _any


class Platform:
    """The test platform. Listens on `addr` (the namespace's address) at:

    - https_port (443): HTTPS with the test CA's certificate for all test host names;
    - alt_https_port (8443): the same, for wrong-port cases;
    - http_port (80): plain HTTP;
    - untrusted_port (9443): HTTPS with a certificate that no trusted CA signed;
    - untrusted_addr:443 (if given): the same untrusted certificate on the default port.

    `set_cert("untrusted")` makes the main HTTPS ports serve the untrusted certificate too;
    `set_cert("other-name")` a certificate of the test CA for another host name only.
    `set_stall("connect")` makes connections to https_port never complete, `set_stall("handshake")`
    leaves their TLS handshake unanswered; `set_stall(None)` ends either.
    `stop()` closes every listener and open connection ("platform down"); `start()` again.
    """

    def __init__(self, addr, certs, https_port=443, alt_https_port=8443, http_port=80,
                 untrusted_port=9443, untrusted_addr=None):
        self.addr = addr
        self.https_port = https_port
        self.alt_https_port = alt_https_port
        self.http_port = http_port
        self.untrusted_port = untrusted_port
        self.untrusted_addr = untrusted_addr
        self._ctx_trusted = self._context(certs["cert"], certs["key"])
        self._ctx_untrusted = self._context(certs["untrusted_cert"], certs["untrusted_key"])
        self._ctx_other_name = self._context(certs["other_name_cert"], certs["other_name_key"])
        self._cert_choice = "trusted"
        self._stall = None
        self._stall_changed = threading.Event()
        self._blocked = []    # the listener and connections that keep https_port's queue full
        self._lock = threading.Condition()
        self._routes = []
        self._requests = []
        self._reports = []
        self._jobs = {}       # page id -> list of pending jobs
        self._pages = {}      # page id -> last poll time
        self._ids = itertools.count(1)
        self._servers = []
        self._threads = []
        self._conns = set()
        self._stopping = threading.Event()
        self.running = False

    @staticmethod
    def _context(cert, key):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        ctx.set_alpn_protocols(["http/1.1"])
        return ctx

    # ---- life cycle -------------------------------------------------------------------------

    def start(self):
        if self.running:
            return
        self._stopping.clear()
        untrusted = lambda: self._ctx_untrusted
        listeners = [((self.addr, self.alt_https_port), "https", self._main_context),
                     ((self.addr, self.http_port), "http", None),
                     ((self.addr, self.untrusted_port), "https", untrusted)]
        if self.untrusted_addr:
            listeners.append(((self.untrusted_addr, 443), "https", untrusted))
        for address, scheme, tls in listeners:
            self._serve(address, scheme, tls)
        if self._stall == "connect":
            self._block_main_port()
        else:
            self._serve((self.addr, self.https_port), "https", self._main_context)
        self.running = True

    def _main_context(self):
        return {"untrusted": self._ctx_untrusted, "other-name": self._ctx_other_name}.get(
            self._cert_choice, self._ctx_trusted)

    def _serve(self, address, scheme, tls):
        srv = _Server(address, self, scheme, tls)
        t = threading.Thread(target=srv.serve_forever, kwargs={"poll_interval": 0.1},
                             name="platform-%s-%d" % (scheme, address[1]), daemon=True)
        t.start()
        self._servers.append(srv)
        self._threads.append(t)

    def _block_main_port(self):
        # A listener whose accept queue is full: the kernel drops new SYNs, so a connect
        # neither completes nor fails.
        lst = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        lst.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        lst.bind((self.addr, self.https_port))
        lst.listen(0)
        self._blocked = [lst]
        for _ in range(2):
            c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            c.setblocking(False)
            c.connect_ex((self.addr, self.https_port))
            self._blocked.append(c)
        time.sleep(0.2)

    def _unblock_main_port(self):
        for s in self._blocked:
            s.close()
        self._blocked = []

    def set_stall(self, which):
        """None, "connect" or "handshake" on https_port (see the class)."""
        if which not in (None, "connect", "handshake"):
            raise PlatformError("unknown stall: %r" % which)
        if which == self._stall:
            return
        was_running = self.running
        if was_running and "connect" in (which, self._stall):
            self.stop()
        self._stall = which
        self._stall_changed.set()
        self._stall_changed = threading.Event()
        if was_running and not self.running:
            self.start()

    def stop(self):
        """Close all listeners and cut every open connection: the platform is down."""
        if not self.running:
            return
        self._stopping.set()
        for srv in self._servers:
            srv.shutdown()
            srv.server_close()
        with self._lock:
            conns = list(self._conns)
            self._lock.notify_all()
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for t in self._threads:
            t.join(5)
        self._servers, self._threads = [], []
        self._unblock_main_port()
        self.running = False

    def _track(self, sock, add):
        with self._lock:
            if add:
                self._conns.add(sock)
            else:
                self._conns.discard(sock)

    def set_cert(self, which):
        """"trusted" (the test CA's certificate), "untrusted" or "other-name" on the main HTTPS
        ports."""
        if which not in ("trusted", "untrusted", "other-name"):
            raise PlatformError("unknown certificate: %r" % which)
        self._cert_choice = which

    # ---- routes -----------------------------------------------------------------------------

    def route(self, path, *, host=None, method=None, status=200, headers=None, body=None,
              json_body=None, body_b64=None, content_type=None, stall_headers=None,
              stall_body=None, body_prefix=None, drip_headers=None, drip_body=None, drop=False,
              times=None, handler=None):
        """Programs the answer for requests to `path` (exact; a trailing "*" matches a prefix;
        with "?" in it the query must match too) on `host` (None: any; glob like "*.velto.io")
        and `method` (None: any). The newest matching route wins. Returns the route's id.

        status, headers, body (text or bytes) | json_body (any JSON value) | body_b64: the answer.
        stall_headers: seconds to wait before sending anything (None: none).
        stall_body: seconds to wait after the headers and the first part of the body
          (body_prefix bytes, default half of it) before the rest.
        drip_headers: the status line and headers go one byte every this many seconds.
        drip_body: the headers at once, then the body one byte every this many seconds.
        drop: close the connection without an answer.
        times: answer this many requests, then the route is gone.
        handler: callable(request_dict) -> dict with the same keys (Python tests only); its
          result is merged over the route's own fields.
        """
        spec = {"path": path, "host": host, "method": method, "status": status,
                "headers": dict(headers or {}), "body": body, "json": json_body,
                "body_b64": body_b64, "content_type": content_type,
                "stall_headers": stall_headers, "stall_body": stall_body,
                "body_prefix": body_prefix, "drip_headers": drip_headers, "drip_body": drip_body,
                "drop": drop, "times": times, "handler": handler}
        return self.add_route(spec)

    def add_route(self, spec):
        """Adds a route given as a dict (the control API's JSON form, see README.md)."""
        spec = dict(spec)
        if not isinstance(spec.get("path"), str) or not spec["path"].startswith("/"):
            raise PlatformError("route needs a path beginning with /")
        if "json_body" in spec and "json" not in spec:
            spec["json"] = spec.pop("json_body")
        with self._lock:
            spec["id"] = next(self._ids)
            self._routes.append(spec)
            return spec["id"]

    def remove_route(self, route_id):
        with self._lock:
            self._routes = [r for r in self._routes if r["id"] != route_id]

    def clear_routes(self):
        with self._lock:
            self._routes = []

    def page(self, path, html=None, *, host=None, title=None, **kw):
        """Serves an HTML page (default: a probe page) at `path`."""
        if html is None:
            html = probe_page(title or "Velto test page")
        return self.route(path, host=host, body=html, content_type="text/html; charset=utf-8", **kw)

    def _match(self, host, method, path, query):
        with self._lock:
            for r in reversed(self._routes):
                if r.get("host") and not fnmatch.fnmatchcase(host, r["host"].lower()):
                    continue
                if r.get("method") and r["method"].upper() != method:
                    continue
                want = r["path"]
                have = path
                if "?" in want:
                    have = path + "?" + query
                if want.endswith("*"):
                    if not have.startswith(want[:-1]):
                        continue
                elif want != have:
                    continue
                if r.get("times") is not None:
                    r["times"] -= 1
                    if r["times"] <= 0:
                        self._routes.remove(r)
                return dict(r)
        return None

    # ---- records ----------------------------------------------------------------------------

    def requests(self, host=None, path=None, method=None, internal=False):
        """Recorded requests, oldest first. Each is a dict: id, time, scheme, port, method, host,
        path, query, target, headers (lower-case names), header_list ([name, value] as sent),
        cookies, body (text), body_b64, json (parsed body or None), internal."""
        with self._lock:
            out = list(self._requests)
        return [r for r in out
                if (internal or not r["internal"])
                and (host is None or r["host"] == host)
                and (path is None or r["path"] == path)
                and (method is None or r["method"] == method.upper())]

    def clear_requests(self):
        with self._lock:
            self._requests = []

    def wait_request(self, pred=None, timeout=10, **filters):
        """Waits for a recorded request matching the filters (as for requests()) and `pred`."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                for r in self._filtered(filters):
                    if pred is None or pred(r):
                        return r
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("no matching request within %gs; seen: %s" % (
                        timeout, [(r["method"], r["host"], r["path"]) for r in self._requests[-20:]]))
                self._lock.wait(min(left, 0.2))

    def _filtered(self, f):
        return [r for r in self._requests
                if (f.get("internal") or not r["internal"])
                and (f.get("host") is None or r["host"] == f["host"])
                and (f.get("path") is None or r["path"] == f["path"])
                and (f.get("method") is None or r["method"] == f["method"].upper())]

    def reports(self, pred=None):
        with self._lock:
            out = list(self._reports)
        return [r for r in out if pred is None or pred(r)]

    def clear_reports(self):
        with self._lock:
            self._reports = []

    def wait_report(self, pred=None, timeout=20, after=0):
        """Waits for a report (dict as posted by the page plus "_id", "_host", "_time") that
        matches `pred`, with "_id" > `after`. Raises TimeoutError listing what came instead."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                for r in self._reports:
                    if r["_id"] > after and (pred is None or pred(r)):
                        return r
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("no matching report within %gs; reports: %s" % (
                        timeout, json.dumps(self._reports[-10:])[:3000]))
                self._lock.wait(min(left, 0.2))

    def last_report_id(self):
        with self._lock:
            return self._reports[-1]["_id"] if self._reports else 0

    def wait_page(self, pred=None, timeout=30, after=0):
        """Waits for a probe page's "load" report matching `pred`; returns that report (its
        "page" is the id for run_js)."""
        return self.wait_report(lambda r: r.get("kind") == "load" and (pred is None or pred(r)),
                                timeout=timeout, after=after)

    def run_js(self, page, code, timeout=20):
        """Runs `code` (body of an async function; `return` gives the value) in the probe page
        `page` (an id or a load report) and returns its value; raises PlatformError with the
        page's error text when it threw or rejected."""
        page_id = page["page"] if isinstance(page, dict) else page
        with self._lock:
            job_id = "job-%d" % next(self._ids)
            self._jobs.setdefault(page_id, []).append({"id": job_id, "code": code})
            self._lock.notify_all()
        r = self.wait_report(lambda r: r.get("kind") == "result" and r.get("id") == job_id,
                             timeout=timeout)
        if not r.get("ok"):
            raise PlatformError(r.get("error"))
        return r.get("value")

    def invoke(self, page, cmd, args=None, timeout=20):
        """Calls the page API's invoke(cmd, args) in a probe page: returns {"ok": True, "value"}
        or {"ok": False, "error"}."""
        return self.run_js(page, "return await __probe.call(%s, %s);" % (
            json.dumps(cmd), json.dumps(args if args is not None else {})), timeout=timeout)

    def reset(self):
        """Forgets routes, requests, reports and queued jobs; serves the trusted certificate."""
        with self._lock:
            self._routes, self._requests, self._reports, self._jobs = [], [], [], {}
        self._cert_choice = "trusted"
        self.set_stall(None)

    # ---- serving ----------------------------------------------------------------------------

    def _record(self, h, body):
        url = urllib.parse.urlsplit(h.path)
        host = (h.headers.get("Host") or "").lower()
        if host.startswith("["):
            host = host.split("]")[0] + "]"
        elif ":" in host:
            host = host.rsplit(":", 1)[0]
        headers = {}
        for k, v in h.headers.items():
            k = k.lower()
            headers[k] = headers[k] + ", " + v if k in headers else v
        cookies = {}
        for part in "; ".join(h.headers.get_all("Cookie") or []).split(";"):
            if "=" in part:
                k, v = part.split("=", 1)
                cookies[k.strip()] = v.strip()
        text = body.decode("utf-8", "replace")
        try:
            parsed = json.loads(text) if text else None
        except ValueError:
            parsed = None
        req = {"time": time.time(), "scheme": h.server.scheme, "port": h.server.server_port,
               "method": h.command, "host": host, "path": url.path, "query": url.query,
               "target": h.path, "headers": headers, "header_list": [list(x) for x in h.headers.items()],
               "cookies": cookies, "body": text, "body_b64": base64.b64encode(body).decode(),
               "json": parsed, "internal": url.path in INTERNAL_PATHS}
        with self._lock:
            req["id"] = next(self._ids)
            self._requests.append(req)
            self._lock.notify_all()
        return req

    def _handle(self, h):
        length = int(h.headers.get("Content-Length") or 0)
        body = h.rfile.read(length) if length > 0 else b""
        if "chunked" in (h.headers.get("Transfer-Encoding") or "").lower():
            body = self._read_chunked(h.rfile)
        req = self._record(h, body)
        if req["internal"]:
            return self._internal(h, req)
        spec = self._match(req["host"], req["method"], req["path"], req["query"])
        if spec is None:
            spec = self._default(req)
        if spec.get("handler"):
            extra = spec["handler"](req) or {}
            if "json_body" in extra:
                extra["json"] = extra.pop("json_body")
            spec.update(extra)
        self._answer(h, spec)

    @staticmethod
    def _read_chunked(rfile):
        out = b""
        while True:
            size = int(rfile.readline().split(b";")[0].strip() or b"0", 16)
            if size == 0:
                rfile.readline()
                return out
            out += rfile.read(size)
            rfile.readline()

    def _default(self, req):
        if req["path"].startswith("/api/"):
            return {"status": 404, "json": {"error": "not configured in the test platform"}}
        if req["path"] == "/favicon.ico":
            return {"status": 404, "body": ""}
        return {"status": 200, "body": probe_page(), "content_type": "text/html; charset=utf-8"}

    def _sleep(self, seconds, until=None):
        # Ends early when the platform stops (or `until` is set), so a stalled answer never
        # outlives the test.
        end = time.monotonic() + float(seconds)
        while not self._stopping.is_set() and time.monotonic() < end:
            if until is not None and until.is_set():
                return
            self._stopping.wait(min(0.1, max(0.0, end - time.monotonic())))

    def _drip(self, h, data, interval):
        for i in range(len(data)):
            if self._stopping.is_set():
                return False
            h.wfile.write(data[i:i + 1])
            h.wfile.flush()
            self._sleep(interval)
        return True

    def _answer(self, h, spec):
        if spec.get("stall_headers"):
            self._sleep(spec["stall_headers"])
        if spec.get("drop") or self._stopping.is_set():
            h.close_connection = True
            try:
                h.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        if spec.get("json") is not None:
            data = json.dumps(spec["json"]).encode()
            ctype = "application/json"
        elif spec.get("body_b64") is not None:
            data = base64.b64decode(spec["body_b64"])
            ctype = "application/octet-stream"
        else:
            data = spec.get("body") or b""
            if isinstance(data, str):
                data = data.encode()
            ctype = "text/plain; charset=utf-8"
        ctype = spec.get("content_type") or ctype
        status = int(spec.get("status") or 200)
        headers = {k: v for k, v in (spec.get("headers") or {}).items()}
        try:
            h.send_response(status)
            lower = {k.lower() for k in headers}
            if "content-type" not in lower and status not in (204, 304):
                h.send_header("Content-Type", ctype)
            if "cache-control" not in lower:
                h.send_header("Cache-Control", "no-store")
            for k, v in headers.items():
                for one in (v if isinstance(v, list) else [v]):
                    h.send_header(k, str(one))
            if status in (204, 304) or 100 <= status < 200:
                data = b""
            if "content-length" not in lower:
                h.send_header("Content-Length", str(len(data)))
            if spec.get("drip_headers"):
                head = b"".join(h._headers_buffer) + b"\r\n"
                h._headers_buffer = []
                if not self._drip(h, head, spec["drip_headers"]):
                    h.close_connection = True
                    return
            else:
                h.end_headers()
            if spec.get("drip_body") and h.command != "HEAD":
                if not self._drip(h, data, spec["drip_body"]):
                    h.close_connection = True
                return
            if h.command == "HEAD":
                return
            if spec.get("stall_body"):
                cut = spec.get("body_prefix")
                cut = len(data) // 2 if cut is None else int(cut)
                h.wfile.write(data[:cut])
                h.wfile.flush()
                self._sleep(spec["stall_body"])
                if self._stopping.is_set():
                    h.close_connection = True
                    return
                data = data[cut:]
            h.wfile.write(data)
            h.wfile.flush()
        except OSError:
            h.close_connection = True

    def _internal(self, h, req):
        path = req["path"]
        if path == "/__probe.js":
            return self._answer(h, {"status": 200, "body": PROBE_JS,
                                    "content_type": "application/javascript; charset=utf-8"})
        if path == "/__report":
            try:
                data = json.loads(req["body"])
                if not isinstance(data, dict):
                    data = {"value": data}
            except ValueError:
                data = {"kind": "bad-report", "body": req["body"]}
            with self._lock:
                data["_id"] = next(self._ids)
                data["_host"] = req["host"]
                data["_time"] = req["time"]
                self._reports.append(data)
                self._lock.notify_all()
            return self._answer(h, {"status": 204})
        if path == "/__poll":
            page = urllib.parse.parse_qs(req["query"]).get("page", [""])[0]
            deadline = time.monotonic() + 2.0
            with self._lock:
                self._pages[page] = time.time()
                while not self._jobs.get(page) and not self._stopping.is_set():
                    left = deadline - time.monotonic()
                    if left <= 0:
                        break
                    self._lock.wait(left)
                job = self._jobs[page].pop(0) if self._jobs.get(page) else None
            if job is None:
                return self._answer(h, {"status": 204})
            return self._answer(h, {"status": 200, "json": job})


class ControlServer:
    """Plain-HTTP control API over a Platform, for tests that are not Python (see README.md)."""

    def __init__(self, platform, addr=("127.0.0.1", 7070)):
        self.platform = platform
        ctl = self

        class H(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, fmt, *args):
                pass

            def _any(self):
                n = int(self.headers.get("Content-Length") or 0)
                raw = self.rfile.read(n) if n else b""
                try:
                    data = json.loads(raw) if raw.strip() else None
                    status, out = ctl.dispatch(self.command, self.path, data)
                except (ValueError, PlatformError, KeyError, TypeError) as e:
                    status, out = 400, {"error": str(e)}
                except TimeoutError as e:
                    status, out = 408, {"error": str(e)}
                body = json.dumps(out).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_GET = do_POST = do_DELETE = do_PUT = _any

        self.server = http.server.ThreadingHTTPServer(addr, H)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True,
                                       name="platform-control")

    def start(self):
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()

    def dispatch(self, method, target, data):
        p = self.platform
        url = urllib.parse.urlsplit(target)
        q = {k: v[0] for k, v in urllib.parse.parse_qs(url.query).items()}
        path = url.path.rstrip("/") or "/"
        if path == "/routes" and method in ("POST", "PUT"):
            if method == "PUT":
                p.clear_routes()
            items = data if isinstance(data, list) else [data]
            return 200, {"ids": [p.add_route(_route_from_json(r)) for r in items]}
        if path == "/routes" and method == "DELETE":
            p.clear_routes()
            return 200, {}
        if path == "/routes" and method == "GET":
            return 200, [{k: v for k, v in r.items() if k != "handler"} for r in p._routes]
        if path.startswith("/routes/") and method == "DELETE":
            p.remove_route(int(path.split("/")[2]))
            return 200, {}
        if path == "/requests" and method == "GET":
            since = int(q.get("since", 0))
            out = [r for r in p.requests(host=q.get("host"), path=q.get("path"),
                                         method=q.get("method"), internal=q.get("internal") == "1")
                   if r["id"] > since]
            return 200, out
        if path == "/requests" and method == "DELETE":
            p.clear_requests()
            return 200, {}
        if path == "/reports" and method == "GET":
            since = int(q.get("since", 0))
            return 200, [r for r in p.reports() if r["_id"] > since]
        if path == "/reset" and method == "POST":
            p.reset()
            return 200, {}
        if path == "/down" and method == "POST":
            p.stop()
            return 200, {}
        if path == "/up" and method == "POST":
            p.start()
            return 200, {}
        if path == "/cert" and method == "POST":
            p.set_cert((data or {}).get("which", "trusted"))
            return 200, {}
        if path == "/stall" and method == "POST":
            p.set_stall((data or {}).get("which"))
            return 200, {}
        if path == "/status" and method == "GET":
            return 200, {"running": p.running, "cert": p._cert_choice, "stall": p._stall}
        return 404, {"error": "unknown control call %s %s" % (method, path)}


def _route_from_json(r):
    if not isinstance(r, dict):
        raise PlatformError("a route is a JSON object")
    allowed = {"path", "host", "method", "status", "headers", "body", "json", "body_b64",
               "content_type", "stall_headers", "stall_body", "body_prefix", "drip_headers",
               "drip_body", "drop", "times"}
    unknown = set(r) - allowed
    if unknown:
        raise PlatformError("unknown route fields: %s" % ", ".join(sorted(unknown)))
    return r
