import { test } from "node:test";
import assert from "node:assert/strict";
import { page, memoryStorage, PANEL } from "./harness.mjs";

const HOST = "https://app.velto.io";
const KEY = "velto.scope.bounce";
const NOW = 1_700_000_000_000;

// scopeTarget as page code sees it; taken from a frame, where the guard itself does nothing.
function scopeTarget() {
  const p = page({ frame: true, href: HOST + "/" });
  p.run();
  assert.deepEqual(p.replaced, []);
  return p.win.__vtScopeTarget;
}

test("scopeTarget", () => {
  const target = scopeTarget();
  const B = HOST + "/app/browser";
  const cases = [
    // [start, here, referrer, expected]; PANEL as expected means "back to the start address"
    [PANEL, HOST + "/app/mirel-desk", "", ""],
    [PANEL, HOST + "/app/mirel-desk?x=1#top", HOST + "/", ""],
    [PANEL, HOST + "/app/mirel-desk/settings", HOST + "/", ""],
    [PANEL, HOST + "/app/mirel-desktop", "", ""],
    [PANEL, HOST + "/app/mirel-desktop", HOST + "/", PANEL],
    [PANEL, HOST, "", PANEL],
    [PANEL, HOST + "/", "", PANEL],
    [PANEL, HOST + "/index.html", "", PANEL],
    [PANEL, HOST + "/index.htm", "", PANEL],
    [PANEL, HOST + "/home", "", PANEL],
    [PANEL, HOST + "/?lang=fa#x", "", PANEL],
    [PANEL, HOST + "/home/", "", ""],
    [PANEL, HOST + "/index.html/", "", ""],
    [PANEL, HOST + "/Home", "", ""],
    [PANEL, HOST + "/INDEX.HTML", "", ""],
    [PANEL, HOST + "/index.php", "", ""],
    [PANEL, HOST + "/settings", "", ""],
    // sign-in and hand-off routes, any value, the empty one included, keys form-decoded
    ...["auth", "next", "redirect", "share", "velto_sso", "signin", "login", "ticket"].map(
      (key) => [PANEL, HOST + "/?" + key + "=", "", ""]),
    [PANEL, HOST + "/?next", "", ""],
    [PANEL, HOST + "/home?a=1&ticket=t", "", ""],
    [PANEL, HOST + "/?a%75th=1", "", ""],
    [PANEL, HOST + "/?Next=1", "", PANEL],
    [PANEL, HOST + "/api/sso/session?ticket=T&next=%2Fapp%2Fmirel-desk", HOST + "/", ""],
    // reached from the launcher
    [PANEL, HOST + "/app/other", HOST + "/", PANEL],
    [PANEL, HOST + "/app/other", HOST + "/home?x=1", PANEL],
    [PANEL, HOST + "/app/other", HOST + "/?next=/app/other", PANEL], // keys count only in here
    [PANEL, HOST + "/app/other", HOST + "/app/mirel-desk", ""],
    [PANEL, HOST + "/app/other", "https://velto.io/", ""],
    [PANEL, HOST + "/app/other", "http://app.velto.io/", ""],
    [PANEL, HOST + "/app/other", "/", ""],
    [PANEL, HOST + "/app/other", "not a url", ""],
    // other origins
    [PANEL, "https://app.velto.io:8443/", "", ""],
    [PANEL, "http://app.velto.io/", "", ""],
    [PANEL, "https://kemo.velto.io/", "", ""],
    [PANEL, "https://APP.velto.io:443/", "", PANEL],
    ["foo://a/app/x", "foo://b/", "", ""], // opaque origins are not the same origin
    // start addresses that are not a panel page, or the browsing panel
    [HOST + "/", HOST + "/", "", ""],
    [HOST + "/app/", HOST + "/", "", ""],
    [HOST + "/app//x", HOST + "/", "", ""],
    [HOST + "/apps/x", HOST + "/", "", ""],
    [B, HOST + "/", "", ""],
    [B + "/tab?x=1", HOST + "/", "", ""],
    [HOST + "/app/browsers", HOST + "/", "", HOST + "/app/browsers"],
    // the start address as the parser serialises it
    ["HTTPS://App.Velto.io/app/mirel-desk/inner?q=a b", HOST + "/", "", HOST + "/app/mirel-desk/inner?q=a%20b"],
    [HOST + "/app/mirel-desk/inner", HOST + "/app/mirel-desk/other", HOST + "/", ""],
    ["", HOST + "/", "", ""],
    [PANEL, "", "", ""],
    [PANEL, "/", "", ""],
  ];
  for (const [start, here, referrer, expected] of cases) {
    assert.equal(target(start, here, referrer), expected, `${start} | ${here} | ${referrer}`);
  }
});

test("the guard sends a top-level launcher page back and records the bounce", () => {
  const storage = memoryStorage();
  const p = page({ href: HOST + "/", storage, now: NOW });
  p.run();
  assert.equal(p.win.__VT_SCOPE_GUARD__, true);
  assert.equal(typeof p.win.__vtScopeTarget, "function");
  assert.deepEqual(p.replaced, [PANEL]);
  assert.equal(storage.map.get(KEY), `{"n":1,"t":${NOW}}`);
  p.run();
  assert.deepEqual(p.replaced, [PANEL]);
});

test("the guard leaves alone frames, pages it does not guard and windows without a start address", () => {
  const cases = [
    { frame: true, href: HOST + "/" },
    { href: PANEL },
    { href: HOST + "/?ticket=t&next=%2F" },
    { href: HOST + "/", panelUrl: undefined },
    { href: HOST + "/", panelUrl: "" },
    { href: HOST + "/", panelUrl: 42 },
    { href: HOST + "/", panelUrl: HOST + "/app/browser" },
  ];
  for (const options of cases) {
    const storage = memoryStorage();
    const p = page({ ...options, storage });
    p.run();
    assert.deepEqual(p.replaced, [], JSON.stringify(options));
    assert.equal(storage.map.size, 0);
  }
});

test("a page reached from the launcher goes back too", () => {
  const p = page({ href: HOST + "/app/other", referrer: HOST + "/index.html" });
  p.run();
  assert.deepEqual(p.replaced, [PANEL]);
});

// Visits to the launcher root in one window's session, at the given times.
function visits(times, storage = memoryStorage()) {
  return times.map((now) => {
    const p = page({ href: HOST + "/", storage, now });
    p.run();
    return p.replaced.length === 1;
  });
}

test("three bounces within 15 s of the last one, then the window stays", () => {
  const storage = memoryStorage();
  assert.deepEqual(visits([NOW, NOW + 5000, NOW + 10000, NOW + 24999], storage), [true, true, true, false]);
  assert.equal(storage.map.get(KEY), `{"n":3,"t":${NOW + 10000}}`);
  // the window runs from the last bounce; 15 s after it the count starts again
  assert.deepEqual(visits([NOW + 25000], storage), [true]);
  assert.equal(storage.map.get(KEY), `{"n":1,"t":${NOW + 25000}}`);
});

test("the stored record decides the count", () => {
  const cases = [
    // [stored text, bounces?, stored afterwards]
    [`{"n":2,"t":${NOW - 1000}}`, true, 3],
    [`{"n":3,"t":${NOW - 1000}}`, false, 3],
    [`{"n":3,"t":${NOW + 60000}}`, false, 3], // a time in the future counts
    [`{"n":1,"t":${NOW + 60000}}`, true, 2],
    [`{"n":3,"t":${NOW - 15000}}`, true, 1],
    [`{"n":2.9,"t":${NOW}}`, true, 3],
    [`{"n":-4,"t":${NOW}}`, true, -3],
    [`{"n":4294967298,"t":${NOW}}`, true, 3], // wraps to 2
    [`{"n":"3","t":${NOW}}`, true, 1],
    [`{"t":${NOW}}`, true, 1],
    [`{"n":3,"t":"${NOW}"}`, true, 1],
    [`{"n":3}`, true, 1],
    ["null", true, 1],
    ["0", true, 1],
    ["[]", true, 1],
    ["", true, 1],
  ];
  for (const [stored, bounces, after] of cases) {
    const storage = memoryStorage({ [KEY]: stored });
    const p = page({ href: HOST + "/", storage, now: NOW });
    p.run();
    assert.deepEqual(p.replaced, bounces ? [PANEL] : [], stored);
    const expected = bounces ? `{"n":${after},"t":${NOW}}` : stored;
    assert.equal(storage.map.get(KEY), expected, stored);
  }
});

const brokenRead = () => { throw new Error("SecurityError"); };
const refusesWrite = { getItem: () => null, setItem() { throw new Error("QuotaExceededError"); } };
const invalidJson = memoryStorage({ [KEY]: "{n:1" });

test("without usable session storage the count rides in the address", () => {
  const withVtb = (n) => PANEL + "&vtb=" + n;
  const cases = [
    // [storage, here, target]
    [brokenRead, HOST + "/", withVtb(1)],
    [refusesWrite, HOST + "/", withVtb(1)],
    [invalidJson, HOST + "/", withVtb(1)],
    [brokenRead, HOST + "/?vtb=1", withVtb(2)],
    [brokenRead, HOST + "/?x=1&vtb=1", withVtb(2)],
    [brokenRead, HOST + "/?vtb=2", null],
    [brokenRead, HOST + "/?vtb=17", null],
    [brokenRead, HOST + "/?vtb=4294967296", withVtb(1)], // wraps to 0
    [brokenRead, HOST + "/?vtb=&vtb=5", withVtb(1)], // the first occurrence counts
    [brokenRead, HOST + "/?avtb=5", withVtb(1)],
    [brokenRead, HOST + "/#vtb=5", withVtb(1)],
    [brokenRead, HOST + "/?a#&vtb=1", withVtb(2)], // the fragment counts
    [brokenRead, HOST + "/app/other?vtb=1", null], // not guarded at all
  ];
  for (const [storage, here, expected] of cases) {
    const p = page({ href: here, storage });
    p.run();
    assert.deepEqual(p.replaced, expected ? [expected] : [], here);
  }
});

test("the fallback replaces earlier vtb entries and re-serialises the query in form encoding", () => {
  const cases = [
    [HOST + "/app/mirel-desk", HOST + "/app/mirel-desk?vtb=1"],
    [HOST + "/app/mirel-desk?vtb=9&a=b&vtb=8#f", HOST + "/app/mirel-desk?vtb=1&a=b#f"],
    [HOST + "/app/mirel-desk?q=a%20b&p=%2F~", HOST + "/app/mirel-desk?q=a+b&p=%2F%7E&vtb=1"],
  ];
  for (const [start, expected] of cases) {
    const p = page({ href: HOST + "/", panelUrl: start, storage: brokenRead });
    p.run();
    assert.deepEqual(p.replaced, [expected], start);
  }
});

test("a location that cannot be replaced leaves the page quietly", () => {
  for (const storage of [memoryStorage(), brokenRead]) {
    const p = page({ href: HOST + "/", storage, replace() { throw new Error("blocked"); } });
    assert.doesNotThrow(() => p.run());
  }
});
