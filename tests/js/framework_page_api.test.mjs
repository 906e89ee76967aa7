// The page API script (window.__WEFT__) in a fake window: message form, replies, events.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

const source = readFileSync(new URL("../../framework/src/page_api.js", import.meta.url), "utf8");
const KEY = "k".repeat(64);
const settle = () => new Promise((resolve) => setImmediate(resolve));

// reply(message) -> what postMessage's promise resolves with.
function page(reply = () => "onull") {
  const sent = [];
  const ctx = vm.createContext({ atob, btoa, setTimeout, crypto });
  const win = vm.runInContext("this", ctx);
  win.window = win;
  win.webkit = {
    messageHandlers: {
      weft: {
        postMessage(message) {
          sent.push(message);
          return Promise.resolve(reply(message));
        },
      },
    },
  };
  vm.runInContext(source.replaceAll("@WEFT_INVOKE_KEY@", KEY), ctx);
  return { win, sent, run: (code) => vm.runInContext(code, ctx) };
}

test("invoke sends the key, the command and the arguments as JSON text", async () => {
  const p = page();
  await p.win.__WEFT__.core.invoke("tts_speak", { text: "hi" });
  await p.win.__WEFT__.core.invoke("tts_stop");
  assert.deepEqual(p.sent.map((m) => ({ ...m })), [
    { k: KEY, c: "tts_speak", a: '{"text":"hi"}' },
    { k: KEY, c: "tts_stop", a: "{}" },
  ]);
});

test("bytes cross as base64", async () => {
  const p = page();
  const api = p.win.__WEFT__.core;
  await api.invoke("a", new Uint8Array([1, 2, 255]));
  await api.invoke("b", new Uint8Array([0, 1, 2, 3]).subarray(1, 3));
  await api.invoke("c", new Uint8Array([7]).buffer);
  await api.invoke("d", new DataView(new Uint8Array([4, 5, 6]).buffer, 2));
  assert.deepEqual(p.sent.map((m) => [m.c, m.b, m.a]), [
    ["a", "AQL/", undefined], ["b", "AQI=", undefined], ["c", "Bw==", undefined], ["d", "Bg==", undefined]]);
});

test("only buffers and views cross as bytes: arrays, plain and other objects go as JSON", async () => {
  const p = page();
  const api = p.win.__WEFT__.core;
  const bare = p.run("const o = Object.create(null); o.x = 1; o");
  const own = p.run("({ y: 2 })");
  await api.invoke("a", [1, 2]);
  await api.invoke("b", bare);
  await api.invoke("c", own);
  await api.invoke("d", new (class { constructor() { this.z = 3; } })());
  await api.invoke("e", p.run("new Uint8Array([9]).buffer"));
  assert.deepEqual(p.sent.map((m) => [m.c, m.a, m.b]), [
    ["a", "[1,2]", undefined], ["b", '{"x":1}', undefined], ["c", '{"y":2}', undefined], ["d", '{"z":3}', undefined],
    ["e", undefined, "CQ=="]]);
});

test("replies settle the promise: JSON on success, the text itself on failure", async () => {
  const answers = { ok: 'o{"a":[1]}', fail: "eCommand x not allowed by ACL", none: undefined, junk: "o{" };
  const p = page((m) => answers[m.c]);
  const api = p.win.__WEFT__.core;
  assert.equal(JSON.stringify(await api.invoke("ok")), '{"a":[1]}');
  await assert.rejects(api.invoke("fail"), (e) => e === "Command x not allowed by ACL");
  await assert.rejects(api.invoke("none"), (e) => e === "the command gave no answer");
  await assert.rejects(api.invoke("junk"), (e) => typeof e === "string" && e.startsWith("invalid answer"));
  await assert.rejects(api.invoke("ok", { n: 1n }), (e) => typeof e === "string");
});

test("bytes in a reply come as base64 and are answered as an array of numbers", async () => {
  const answers = { bytes: "bAQL/", empty: "b", junk: "b*" };
  const p = page((m) => answers[m.c]);
  const api = p.win.__WEFT__.core;
  assert.equal(JSON.stringify(await api.invoke("bytes")), "[1,2,255]");
  assert.equal(JSON.stringify(await api.invoke("empty")), "[]");
  await assert.rejects(api.invoke("junk"), (e) => typeof e === "string" && e.startsWith("invalid answer"));
});

test("arguments past the native limit are refused without being sent", async () => {
  const p = page();
  const api = p.win.__WEFT__.core;
  const over = "invalid args for command `tts_speak`: longer than 64 MiB";
  await assert.rejects(api.invoke("tts_speak", { text: "x".repeat(64 * 1024 * 1024) }), (e) => e === over);
  await assert.rejects(api.invoke("tts_speak", new Uint8Array(64 * 1024 * 1024 + 1)), (e) => e === over);
  assert.equal(p.sent.length, 0);
  await api.invoke("tts_speak", { text: "x".repeat(64 * 1024 * 1024 - 11) });
  assert.equal(p.sent.length, 1);
});

test("command names past the native limit are refused without being sent", async () => {
  const p = page();
  const api = p.win.__WEFT__.core;
  const over = "Command name longer than 256 bytes not allowed by ACL";
  await assert.rejects(api.invoke("x".repeat(64 * 1024 * 1024), {}), (e) => e === over);
  await assert.rejects(api.invoke("x".repeat(257)), (e) => e === over);
  assert.equal(p.sent.length, 0);
  await api.invoke("x".repeat(256), {});
  assert.equal(p.sent.length, 1);
  assert.equal(p.sent[0].c, "x".repeat(256));
});

test("the page cannot swap the API or the transport, and the key is not in any function text", async () => {
  const p = page();
  p.run(`window.__WEFT__ = null; window.webkit.messageHandlers.weft.postMessage = () => { throw new Error("taken") };
         JSON.stringify = () => "stolen"; Reflect.apply = () => { throw new Error("taken") };`);
  assert.ok(p.win.__WEFT__);
  await p.win.__WEFT__.core.invoke("x", { y: 1 });
  assert.equal(p.sent.at(-1).a, '{"y":1}');
  const texts = p.run(`[String(__WEFT__.core.invoke), String(__WEFT__.event.listen), String(__WEFT__.event.__deliver)]`);
  for (const t of texts) assert.ok(!t.includes(KEY));
});

test("events: listen subscribes, delivery reaches the handler, unlisten stops it", async () => {
  const p = page((m) => (m.c === "@event/subscribe" ? "o" + JSON.parse(m.a).handler : "onull"));
  const seen = [];
  const ev = p.win.__WEFT__.event;
  const stop = await ev.listen("velto://update-progress", (m) => seen.push(m.payload));
  const sub = p.sent.at(-1);
  assert.equal(sub.c, "@event/subscribe");
  const { event, handler } = JSON.parse(sub.a);
  assert.equal(event, "velto://update-progress");
  ev.__deliver(handler, { event, id: handler, payload: { percent: 5 } });
  await stop();
  assert.equal(p.sent.at(-1).c, "@event/unsubscribe");
  assert.deepEqual(JSON.parse(p.sent.at(-1).a), { event, eventId: handler });
  ev.__deliver(handler, { event, id: handler, payload: { percent: 9 } });
  assert.deepEqual(seen.map((x) => ({ ...x })), [{ percent: 5 }]);
  await ev.emit("e", { a: 1 });
  assert.deepEqual([p.sent.at(-1).c, JSON.parse(p.sent.at(-1).a)], ["@event/broadcast", { event: "e", payload: { a: 1 } }]);
  await ev.emitTo("main", "e");
  assert.deepEqual(JSON.parse(p.sent.at(-1).a), { target: "main", event: "e", payload: null });
});

// The native side may run a delivery after the window has moved on: it then runs in the next
// document, whose page API must not take it for one of its own listeners.
test("a delivery meant for the document before reaches no listener of the next", async () => {
  const subscribe = (m) => (m.c === "@event/subscribe" ? "o" + JSON.parse(m.a).handler : "onull");
  const before = page(subscribe), next = page(subscribe);
  const seen = [];
  await before.win.__WEFT__.event.listen("weft://menu", () => {});
  const { event, handler } = JSON.parse(before.sent.at(-1).a);
  for (let i = 0; i < 8; ++i) await next.win.__WEFT__.event.listen("weft://menu", (m) => seen.push(m.payload));
  next.win.__WEFT__.event.__deliver(handler, { event, id: handler, payload: { id: "secret" } });
  await settle();
  assert.deepEqual(seen, []);
  const own = JSON.parse(next.sent.at(-1).a).handler;
  next.win.__WEFT__.event.__deliver(own, { event, id: own, payload: { id: "mine" } });
  assert.deepEqual(seen.map((x) => ({ ...x })), [{ id: "mine" }]);
});

test("a refused subscription leaves no handler behind", async () => {
  const p = page((m) => (m.c === "@event/subscribe" ? "eCommand @event/subscribe not allowed by ACL" : "onull"));
  const seen = [];
  await assert.rejects(p.win.__WEFT__.event.listen("x", () => seen.push(1)));
  p.win.__WEFT__.event.__deliver(1, { event: "x", id: 1, payload: null });
  await settle();
  assert.deepEqual(seen, []);
});

test("no message handler: no page API", () => {
  const ctx = vm.createContext({});
  const win = vm.runInContext("this", ctx);
  win.window = win;
  vm.runInContext(source, ctx);
  assert.equal(win.__WEFT__, undefined);
});
