#!/usr/bin/env python3
"""The shell's figures side by side with the floor (build/bench/bare_webview), in the same
environment as the end-to-end tests: the real binary with its production host names, the HTTPS
test platform, Xvfb with openbox, a session bus and an unlocked keyring.

    python3 bench/run.py [--runs N] [--only startup,invoke,upload,memory,tool,base64]

Needs root (namespaces) and a build in build/ (or VELTO_BINARY_DIR). Prints one table: for
every figure the median over the runs, the spread (lowest to highest run), the floor's median,
the ratio and the target; the same table goes to bench/out/results.md (and .json). Not a test:
nothing here fails on a slow figure.
"""

import argparse
import http.client
import json
import os
import re
import shutil
import signal
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
E2E = os.path.join(os.path.dirname(HERE), "tests", "e2e")
# tests/e2e holds a module named "platform": the standard library's one stays first.
sys.path[:] = [p for p in sys.path if os.path.abspath(p or ".") not in (HERE, E2E)] + [E2E]

INSIDE = "VELTO_E2E_INSIDE"
MIB = 1 << 20


# ---- in the page --------------------------------------------------------------------------------

# Body of an async function run in the probe page: `call()` gives one round trip's promise.
# The page's clock ticks in whole milliseconds, so latency is timed over batches of BATCH calls,
# one after the other: median and 99th percentile of the batch means, and the mean of all.
# Rate: 64 calls kept in flight.
BATCH = 25
INVOKE_JS = """
const call = %(call)s;
for (let i = 0; i < 300; i++) await call();
const per = [];
for (let b = 0; b < %(batches)d; b++) {
  const t = performance.now();
  for (let i = 0; i < %(batch)d; i++) await call();
  per.push((performance.now() - t) / %(batch)d);
}
const mean = per.reduce((a, b) => a + b, 0) / per.length;
per.sort((a, b) => a - b);
const total = %(m)d;
let started = 0, done = 0;
const t0 = performance.now();
await new Promise((resolve, reject) => {
  const next = () => {
    if (started >= total) return;
    started++;
    call().then(() => { if (++done === total) resolve(); else next(); }, reject);
  };
  for (let i = 0; i < 64; i++) next();
});
const secs = (performance.now() - t0) / 1000;
return {median: per[per.length >> 1], p99: per[Math.floor(per.length * 0.99)], mean, rate: total / secs};
"""

SHELL_SYNC = "() => window.__WEFT__.core.invoke('velto_app_ready', {})"
SHELL_ASYNC = "() => window.__WEFT__.core.invoke('velto_signin_forget', {})"
RAW = "() => window.webkit.messageHandlers.bench.postMessage({k: 'k', c: 'velto_app_ready', a: '{}'})"

# 64 pieces of 1 MiB each, as base64, one after the other, as a page streams an installer.
UPLOAD_JS = """
const piece = new Uint8Array(%(mib)d);
for (let i = 0; i < piece.length; i++) piece[i] = (i * 2654435761) >>> 24;
let bin = "";
for (let i = 0; i < piece.length; i += 0x8000) bin += String.fromCharCode.apply(null, piece.subarray(i, i + 0x8000));
const data = btoa(bin);
const send = %(send)s;
const t0 = performance.now();
await %(begin)s;
for (let i = 0; i < %(pieces)d; i++) await send(data);
return (performance.now() - t0) / 1000;
"""
SHELL_BEGIN = "window.__WEFT__.core.invoke('velto_update_begin', {filename: 'bench-upload.AppImage', total: %d})"
SHELL_SEND = "(data) => window.__WEFT__.core.invoke('velto_update_chunk', {data})"
RAW_BEGIN = "Promise.resolve()"
RAW_SEND = "(data) => window.webkit.messageHandlers.bench.postMessage({k: 'k', c: 'velto_update_chunk', a: JSON.stringify({data})})"
RAW_READ_SEND = RAW_SEND.replace(".bench.", ".bench_read.")


# ---- figures ------------------------------------------------------------------------------------

class Table:
    def __init__(self):
        self.rows = []

    def add(self, figure, unit, shell, floor=None, target="", ratio=True, fmt="%.1f"):
        """`shell` and `floor`: lists of per-run values (floor may be a number or None)."""
        med = statistics.median(shell)
        spread = "%s–%s" % (fmt % min(shell), fmt % max(shell))
        if isinstance(floor, list):
            fmed = statistics.median(floor)
            fspread = " [%s–%s]" % (fmt % min(floor), fmt % max(floor))
        else:
            fmed, fspread = floor, ""
        row = {"figure": figure, "unit": unit, "shell": fmt % med, "spread": spread,
               "floor": (fmt % fmed + fspread) if fmed is not None else "",
               "ratio": ("%.2f×" % (med / fmed)) if (ratio and fmed) else "", "target": target,
               "runs": len(shell)}
        self.rows.append(row)
        print("  %(figure)s: %(shell)s %(unit)s [%(spread)s] floor %(floor)s %(ratio)s" % row, flush=True)

    def markdown(self):
        head = ["figure", "unit", "shell (median)", "shell spread", "floor (median, spread)", "ratio", "target", "runs"]
        keys = ["figure", "unit", "shell", "spread", "floor", "ratio", "target", "runs"]
        lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
        for r in self.rows:
            lines.append("| " + " | ".join(str(r[k]) for k in keys) + " |")
        return "\n".join(lines)


def fresh_dirs(base):
    """Own browsing data and caches for one run: every start is a first start."""
    d = tempfile.mkdtemp(prefix="run-", dir=base)
    out = {}
    for k in ("XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"):
        out[k] = os.path.join(d, k.lower())
        os.makedirs(out[k])
    out["VELTO_SIGNIN_DIR"] = os.path.join(d, "signin")
    return d, out


class Bench:
    def __init__(self, harness, runs):
        self.h = harness
        self.runs = runs
        self.p = harness.platform()
        self.base = tempfile.mkdtemp(prefix="bench-", dir=harness.env_tmp())
        self.table = Table()

    # -- processes

    def start(self, which, url=None, env=None):
        d, extra = fresh_dirs(self.base)
        extra.update(env or {})
        if which == "shell":
            cmd = [self.h.shell_binary()] + ([url] if url else [])
        else:
            # The shell's web processes run in the engine's sandbox: so do the floor's.
            cmd = [self.h.bare_webview_binary(), url or self.h.PANEL_URL, "--maximized", "--sandbox"]
        t0 = time.time()
        proc = self.h.start(cmd, env=extra, name=which)
        return proc, t0, d

    def stop(self, proc, d):
        proc.stop()
        shutil.rmtree(d, ignore_errors=True)

    def load_time(self, which, url_match, url=None, env=None):
        """Seconds from exec to the page's load report (posted from its load event)."""
        mark = self.p.last_report_id()
        proc, t0, d = self.start(which, url, env)
        try:
            load = self.p.wait_page(lambda r: url_match(r["url"]), after=mark, timeout=60)
            return load["_time"] - t0
        finally:
            self.stop(proc, d)

    def with_page(self, which, fn, env=None):
        mark = self.p.last_report_id()
        proc, t0, d = self.start(which, env=env)
        try:
            load = self.p.wait_page(lambda r: r["url"] == self.h.PANEL_URL, after=mark, timeout=60)
            return fn(proc, load)
        finally:
            self.stop(proc, d)

    # -- 1. start-up

    def startup(self):
        print("start-up", flush=True)
        off = {"VELTO_SHARED_SIGNIN": "0"}
        panel = lambda u: u == self.h.PANEL_URL
        for _ in range(2):  # warm the page cache of the binaries and the platform
            self.load_time("bare", panel)
            self.load_time("shell", panel, env=off)
        shell, bare = [], []
        for _ in range(self.runs):
            bare.append(self.load_time("bare", panel) * 1000)
            shell.append(self.load_time("shell", panel, env=off) * 1000)
        self.table.add("start-up to panel load, shared sign-in off", "ms", shell, bare, "≤ 1.05× floor")

        import signin_shell as ss
        ss.route_refresh(self.p)
        ss.route_ticket(self.p)
        ss.route_handoff_page(self.p)
        handoff = ss.handoff_address(ss.TICKET)
        at_handoff = lambda u: u == handoff
        answers = self.platform_answer_ms(ss)
        shell_h, bare_h = [], []
        for _ in range(self.runs):
            bare_h.append(self.load_time("bare", at_handoff, url=handoff) * 1000)
            ss.clear_records()
            ss.store_record(ss.record_text())
            shell_h.append(self.load_time("shell", at_handoff, env={"VELTO_SHARED_SIGNIN": None}) * 1000)
        ss.clear_records()
        self.p.reset()
        floor = [b + answers for b in bare_h]
        self.table.add("start-up with hand-off to hand-off page load", "ms", shell_h, floor,
                       "≤ floor + answers (%.1f ms)" % answers)

    def platform_answer_ms(self, ss):
        """Median time of the platform's refresh and ticket answers to a client on a fresh TLS
        connection each (the shell's sign-in client connects afresh for every call)."""
        ctx = ssl.create_default_context()
        def one(path, body, headers):
            t = time.perf_counter()
            c = http.client.HTTPSConnection(self.h.PANEL_HOST, 443, context=ctx, timeout=10)
            c.request("POST", path, body=body, headers={"Content-Type": "application/json", **headers})
            c.getresponse().read()
            c.close()
            return (time.perf_counter() - t) * 1000
        refresh = [one("/api/auth/refresh", '{"refreshToken":"x"}', {}) for _ in range(15)]
        ticket = [one("/api/sso/ticket", '{"panel":"kemo-desktop"}', {"Authorization": "Bearer " + ss.ACCESS})
                  for _ in range(15)]
        return statistics.median(refresh) + statistics.median(ticket)

    # -- 2. invoke

    def invoke(self):
        print("invoke", flush=True)
        code = lambda call: INVOKE_JS % {"call": call, "batches": 4000 // BATCH, "batch": BATCH, "m": 20000}
        shell = self.open_page("shell", env={"VELTO_SHARED_SIGNIN": "0"})
        bare = self.open_page("bare")
        sync, asyn, raw = [], [], []
        try:
            # Rounds alternate, so that a busy moment of the machine falls on all three alike.
            for _ in range(self.runs):
                sync.append(self.p.run_js(shell[1], code(SHELL_SYNC), timeout=180))
                raw.append(self.p.run_js(bare[1], code(RAW), timeout=180))
                asyn.append(self.p.run_js(shell[1], code(SHELL_ASYNC), timeout=180))
        finally:
            self.stop(shell[0], shell[2])
            self.stop(bare[0], bare[2])
        get = lambda rs, k: [r[k] for r in rs]
        t = self.table
        t.add("invoke sync (velto_app_ready): median", "ms", get(sync, "median"), get(raw, "median"),
              "≤ 1.25× raw", fmt="%.3f")
        t.add("invoke sync: mean", "ms", get(sync, "mean"), get(raw, "mean"), "", fmt="%.3f")
        t.add("invoke sync: p99", "ms", get(sync, "p99"), get(raw, "p99"), "", fmt="%.3f")
        t.add("invoke sync: 64 in flight", "calls/s", get(sync, "rate"), get(raw, "rate"), "≥ 20000", fmt="%.0f")
        t.add("invoke async (velto_signin_forget, sign-in off): median", "ms", get(asyn, "median"),
              get(raw, "median"), "≤ 1.25× raw", fmt="%.3f")
        t.add("invoke async: mean", "ms", get(asyn, "mean"), get(raw, "mean"), "", fmt="%.3f")
        t.add("invoke async: p99", "ms", get(asyn, "p99"), get(raw, "p99"), "", fmt="%.3f")
        t.add("invoke async: 64 in flight", "calls/s", get(asyn, "rate"), get(raw, "rate"), "", fmt="%.0f")

    def open_page(self, which, env=None):
        mark = self.p.last_report_id()
        proc, t0, d = self.start(which, env=env)
        load = self.p.wait_page(lambda r: r["url"] == self.h.PANEL_URL, after=mark, timeout=60)
        return proc, load, d

    # -- 3. upload

    def upload(self):
        print("upload", flush=True)
        pieces = 64
        size = pieces * MIB
        code = lambda send, begin: UPLOAD_JS % {"mib": MIB, "pieces": pieces, "send": send, "begin": begin}
        shell = self.open_page("shell", env={"VELTO_SHARED_SIGNIN": "0"})
        bare = self.open_page("bare")
        ours, raw, read = [], [], []
        try:
            for _ in range(self.runs):
                ours.append(size / self.p.run_js(shell[1], code(SHELL_SEND, SHELL_BEGIN % size), timeout=300) / 1e6)
                raw.append(size / self.p.run_js(bare[1], code(RAW_SEND, RAW_BEGIN), timeout=300) / 1e6)
                read.append(size / self.p.run_js(bare[1], code(RAW_READ_SEND, RAW_BEGIN), timeout=300) / 1e6)
        finally:
            self.stop(shell[0], shell[2])
            self.stop(bare[0], bare[2])
            shutil.rmtree(os.path.join(self.h.child_env()["TMPDIR"], "velto-update"), ignore_errors=True)
        self.table.add("upload 64 MiB in 1 MiB base64 pieces, one at a time", "MB/s", ours, raw, "≥ 100 MB/s")
        self.table.add("upload, against a floor that reads each piece's text", "MB/s", ours, read, "")

    # -- 4. memory

    def memory(self, settle=5.0):
        print("memory", flush=True)
        def measure(proc, load):
            time.sleep(settle)
            pids = [proc.pid] + self.h.descendants(proc.pid)
            return (rss_kib(proc.pid) / 1024, sum(rollup_kib(p, "Pss") for p in pids) / 1024, len(pids),
                    sum(rollup_kib(p, "Private_Dirty") for p in pids) / 1024)
        shell, bare = [], []
        for _ in range(self.runs):
            bare.append(self.with_page("bare", measure))
            shell.append(self.with_page("shell", measure, env={"VELTO_SHARED_SIGNIN": "0"}))
        t = self.table
        t.add("RSS of the main process", "MiB", [s[0] for s in shell], [b[0] for b in bare], "")
        t.add("PSS of the process tree (%d vs %d processes)" % (shell[0][2], bare[0][2]), "MiB",
              [s[1] for s in shell], [b[1] for b in bare], "≤ 1.05× floor")
        # Written pages of each process's own (heaps, stacks, JIT code): unlike PSS, and unlike
        # clean private pages, they do not move when other programs that map the same libraries
        # come and go.
        t.add("private dirty memory of the process tree", "MiB", [s[3] for s in shell], [b[3] for b in bare], "")

    # -- 5. command-line tool

    def tool(self):
        print("sign-in state tool", flush=True)
        import signin_shell as ss
        ss.clear_records()
        env = self.h.child_env()
        def wall(cmd):
            t = time.perf_counter()
            r = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            dt = (time.perf_counter() - t) * 1000
            if r.returncode != 0:
                raise RuntimeError("%s: status %d: %s" % (cmd, r.returncode, r.stderr.decode()))
            return dt
        for _ in range(3):
            wall([self.h.shell_binary(), "--velto-signin-state"])
        runs = max(self.runs, 15)
        shell = [wall([self.h.shell_binary(), "--velto-signin-state"]) for _ in range(runs)]
        floor = [wall(["true"]) for _ in range(runs)]
        self.table.add("--velto-signin-state, empty keyring (wall)", "ms", shell, floor, "< 10 ms",
                       ratio=False, fmt="%.2f")

    # -- base64 reader

    def base64(self):
        print("base64 reader", flush=True)
        exe = os.path.join(self.h.binary_dir(), "bench", "base64_bench")
        r = subprocess.run([exe, "--benchmark_format=json", "--benchmark_repetitions=%d" % self.runs,
                            "--benchmark_min_time=0.2"], stdout=subprocess.PIPE, text=True, check=True)
        data = json.loads(r.stdout)
        for name in sorted({b["run_name"] for b in data["benchmarks"] if b.get("run_type") == "iteration"}):
            vals = [b["bytes_per_second"] / 1e9 for b in data["benchmarks"]
                    if b.get("run_name") == name and b.get("run_type") == "iteration"]
            self.table.add("base64 reader: " + name, "GB/s of text", vals, None,
                           "≥ 1 GB/s" if "1MiB" in name else "", fmt="%.2f")


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"^VmRSS:\s+(\d+)", f.read(), re.M).group(1))


def rollup_kib(pid, field):
    """One field of the process's summed memory map (Pss, Private_Dirty); 0 for a process gone."""
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            return int(re.search(r"^%s:\s+(\d+)" % field, f.read(), re.M).group(1))
    except OSError:
        return 0


FIGURES = ("startup", "invoke", "upload", "memory", "tool", "base64")


def inside(args):
    for s in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, lambda n, f: sys.exit(128 + n))
    import environment
    import harness
    with environment.Environment(control=True) as env:
        harness.ENV = env
        os.environ.clear()
        os.environ.update(env.env)
        bench = Bench(harness, args.runs)
        try:
            for name in FIGURES:
                if name in args.only:
                    getattr(bench, name)()
                    env.platform.reset()
        finally:
            harness.stop_all()
        head = "velto-mirel-desk against bare_webview, both with the web process sandbox on, %d runs each, %s" % (
            args.runs, time.strftime("%Y-%m-%d"))
        text = head + "\n\n" + bench.table.markdown() + "\n"
        print()
        print(text)
        out = os.path.join(HERE, "out")
        os.makedirs(out, exist_ok=True)
        with open(os.path.join(out, "results.md"), "w") as f:
            f.write(text)
        with open(os.path.join(out, "results.json"), "w") as f:
            json.dump({"runs": args.runs, "date": time.strftime("%Y-%m-%dT%H:%M:%S"), "rows": bench.table.rows}, f, indent=1)
        print("written to bench/out/results.md and results.json")
    return 0


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--only", default=",".join(FIGURES))
    args = ap.parse_args(argv)
    args.only = [s.strip() for s in args.only.split(",") if s.strip()]
    for name in args.only:
        if name not in FIGURES:
            ap.error("unknown figure %r (have %s)" % (name, ", ".join(FIGURES)))
    if os.environ.get(INSIDE) == "1":
        return inside(args)
    os.environ[INSIDE] = "1"
    os.environ.setdefault("VELTO_SOURCE_DIR", os.path.dirname(HERE))
    cmd = ["unshare", "--mount", "--net", "--pid", "--fork", "--kill-child", "--mount-proc",
           "--propagation", "private", sys.executable, os.path.abspath(__file__)] + argv
    os.execvp("unshare", cmd)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
