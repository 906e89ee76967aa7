import { test } from "node:test";
import assert from "node:assert/strict";
import { page, settle, deferred } from "./harness.mjs";

const PING = { type: "velto.tts.ping" };
const PONG = { type: "velto.tts.pong" };
const speakMsg = (fields) => ({ type: "velto.tts.speak", text: "hello", ...fields });

function installed(options) {
  const p = page(options);
  p.run();
  return p;
}

// The arguments of the one tts_speak call that a single speak request led to.
async function spoken(fields) {
  const p = installed();
  p.message(speakMsg(fields));
  await settle();
  const speaks = p.calls.filter(([command]) => command === "tts_speak");
  return speaks.length === 0 ? null : (assert.equal(speaks.length, 1), speaks[0][1]);
}

test("install sets the globals, adds one listener, invokes nothing; a second run adds nothing", async () => {
  const p = installed();
  assert.equal(p.win.__VELTO_DESKTOP_BRIDGE_INSTALLED__, true);
  assert.equal(p.win.__VELTO_DESKTOP__, true);
  assert.deepEqual(p.listeners.map((l) => l.type), ["message"]);
  p.run();
  assert.equal(p.listeners.length, 1);
  p.message(PING);
  await settle();
  assert.deepEqual(p.calls, [["tts_available", {}]]);
  assert.equal(p.posted.length, 1);
});

test("a frame gets its own bridge", async () => {
  const p = installed({ frame: true, href: "https://kemo.velto.io/embed" });
  p.message(PING);
  await settle();
  assert.deepEqual(p.posted, [{ to: "self", data: PONG, targetOrigin: "https://kemo.velto.io" }]);
});

test("messages are handled only from trusted origins", async () => {
  const cases = [
    ["https://app.velto.io", true], // the document's own origin
    ["https://velto.io", true],
    ["https://kemo.velto.io", true],
    ["https://a.b.velto.io:8443", true],
    ["http://velto.io", true], // scheme and port are not looked at
    ["http://localhost:5173", true],
    ["https://localhost", true],
    ["http://127.0.0.1:9", true],
    ["https://evilvelto.io", false],
    ["https://velto.io.example.com", false],
    ["https://example.com", false],
    ["http://127.0.0.2", false],
    ["http://[::1]:8080", false],
    ["null", false],
    ["", false],
  ];
  for (const [origin, trusted] of cases) {
    const p = installed();
    const source = p.sender("other");
    p.message(PING, { origin, source });
    await settle();
    assert.equal(p.calls.length, trusted ? 1 : 0, origin);
    assert.deepEqual(p.posted, trusted ? [{ to: "other", data: PONG, targetOrigin: origin }] : [], origin);
  }
});

test("an opaque document trusts its own opaque origin and answers to '*'", async () => {
  const p = installed({ href: "about:blank", origin: "null" });
  p.message(PING, { origin: "null" });
  await settle();
  assert.deepEqual(p.posted, [{ to: "self", data: PONG, targetOrigin: "*" }]);
});

test("data without a string type of the speech family is ignored", async () => {
  const p = installed();
  for (const data of [null, undefined, 0, "velto.tts.ping", [], {}, { type: 1 }, { type: "velto.ttsping" },
    { type: "other.velto.tts.ping" }, { type: "VELTO.TTS.PING" }, { type: "velto.tts.unknown" }]) {
    p.message(data);
  }
  await settle();
  assert.deepEqual(p.calls, []);
  assert.deepEqual(p.posted, []);
});

test("speak cuts the text at 400 UTF-16 code units, then trims it", async () => {
  const cases = [
    ["a".repeat(500), "a".repeat(400)],
    ["  hello \n", "hello"],
    // trimmed after the cut: the b's never come in
    [" ".repeat(10) + "a".repeat(390) + "b".repeat(100), "a".repeat(390)],
    ["a".repeat(395) + "     tail", "a".repeat(395)],
    // a pair cut in half stays half, as the page's own slice would leave it
    ["a".repeat(399) + "\u{1F600}z", "a".repeat(399) + "\uD83D"],
    ["\u{1F600}".repeat(200), "\u{1F600}".repeat(200)],
  ];
  for (const [text, expected] of cases) {
    assert.equal((await spoken({ text }))?.text, expected);
  }
});

test("speak with no text left starts no probe", async () => {
  for (const text of ["", " \n\t ", "\u00a0\u2003", undefined, 42, ["hi"], null]) {
    const p = installed();
    p.message(speakMsg({ text }));
    await settle();
    assert.deepEqual(p.calls, [], String(text));
  }
});

test("rate and language are taken as sent when valid, else replaced by the defaults", async () => {
  const cases = [
    [{}, 1, "fa-IR"],
    [{ rate: 1.5, lang: "en-US" }, 1.5, "en-US"],
    [{ rate: 2, lang: "" }, 2, ""],
    [{ rate: 0.05 }, 0.05, "fa-IR"],
    [{ rate: 3, lang: 5 }, 1, "fa-IR"],
    [{ rate: 2.0001, lang: null }, 1, "fa-IR"],
    [{ rate: 0 }, 1, "fa-IR"],
    [{ rate: -1 }, 1, "fa-IR"],
    [{ rate: "1.5" }, 1, "fa-IR"],
    [{ rate: NaN }, 1, "fa-IR"],
    [{ rate: Infinity }, 1, "fa-IR"],
  ];
  for (const [fields, rate, lang] of cases) {
    assert.deepEqual(await spoken(fields), { text: "hello", lang, rate }, JSON.stringify(fields));
  }
});

test("the probe runs once; requests while it is outstanding are dropped", async () => {
  const answer = deferred();
  const p = installed({ reply: (command) => (command === "tts_available" ? answer.promise : Promise.resolve(null)) });
  p.message(speakMsg({ text: "first" }));
  p.message(PING);
  p.message(speakMsg({ text: "second" }));
  p.message({ type: "velto.tts.stop" });
  await settle();
  assert.deepEqual(p.calls, [["tts_available", {}]]);
  assert.deepEqual(p.posted, []);

  answer.resolve(true);
  await settle();
  assert.deepEqual(p.calls.slice(1), [["tts_speak", { text: "first", lang: "fa-IR", rate: 1 }]]);
  assert.deepEqual(p.posted, []);

  p.message(PING);
  p.message(speakMsg({ text: "third" }));
  p.message({ type: "velto.tts.stop" });
  await settle();
  // the stop goes out at once, the speak one promise step later
  assert.deepEqual(p.calls.slice(2), [["tts_stop", {}], ["tts_speak", { text: "third", lang: "fa-IR", rate: 1 }]]);
  assert.deepEqual(p.posted, [{ to: "self", data: PONG, targetOrigin: "https://app.velto.io" }]);
});

test("a ping that starts the probe waits for its answer", async () => {
  const answer = deferred();
  const p = installed({ reply: () => answer.promise });
  p.message(PING);
  p.message(PING);
  answer.resolve("yes");
  await settle();
  assert.equal(p.posted.length, 1);
});

test("native speech unavailable: no speak, no stop, no pong, no second probe", async () => {
  const unavailable = [
    ["answers false", { reply: () => Promise.resolve(false) }],
    ["rejected", { reply: () => Promise.reject("Command tts_available not allowed by ACL") }],
    ["no page API", { api: false }],
    ["invoke throws", { reply: () => { throw new Error("gone"); } }],
    ["invoke answers without a promise", { reply: () => true }],
    ["invoke answers null", { reply: () => null }],
  ];
  for (const [name, options] of unavailable) {
    const p = installed(options);
    p.message(PING);
    p.message({ type: "velto.tts.stop" });
    await settle();
    p.message(speakMsg());
    p.message(PING);
    p.message({ type: "velto.tts.stop" });
    await settle();
    assert.deepEqual(p.calls.map(([command]) => command), options.api === false ? [] : ["tts_available"], name);
    assert.deepEqual(p.posted, [], name);
  }
});

test("a page API without its core section or invoke function counts as none", async () => {
  for (const api of [{}, { core: null }, { core: {} }, { core: { invoke: "x" } }]) {
    const p = installed();
    p.win.__WEFT__ = api;
    p.message(PING);
    await settle();
    assert.deepEqual(p.posted, [], JSON.stringify(api));
  }
});

test("stop before any speak or ping invokes nothing", async () => {
  const p = installed();
  p.message({ type: "velto.tts.stop" });
  await settle();
  assert.deepEqual(p.calls, []);
});

test("failed speak and stop commands stay silent", async () => {
  const p = installed({ reply: (command) => (command === "tts_available" ? Promise.resolve(true) : Promise.reject("no tts backend")) });
  p.message(speakMsg());
  await settle();
  p.message({ type: "velto.tts.stop" });
  await settle();
  assert.deepEqual(p.calls.map(([command]) => command), ["tts_available", "tts_speak", "tts_stop"]);
});

test("the pong goes only to the ping's source; a failed post is swallowed", async () => {
  const p = installed();
  const frame = p.sender("frame");
  p.message(PING, { origin: "https://kemo.velto.io", source: frame });
  await settle();
  p.message(PING, { origin: "http://localhost:3000", source: null });
  p.message(PING, { origin: "https://velto.io", source: { postMessage() { throw new Error("closed"); } } });
  await settle();
  assert.deepEqual(p.posted, [
    { to: "frame", data: PONG, targetOrigin: "https://kemo.velto.io" },
    { to: "self", data: PONG, targetOrigin: "http://localhost:3000" },
  ]);
});

test("the bridge's own pong is ignored", async () => {
  const p = installed();
  p.message(PING);
  await settle();
  assert.equal(p.posted.length, 1);
  p.message(p.posted[0].data, { origin: p.posted[0].targetOrigin });
  await settle();
  assert.equal(p.calls.length, 1);
  assert.equal(p.posted.length, 1);
});
