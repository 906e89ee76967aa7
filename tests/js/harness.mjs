// Loads the bridge script from the tree into a fresh vm context with a small fake window.
import { readFileSync } from "node:fs";
import vm from "node:vm";

export const DOMAIN = "velto.io";
export const PANEL = "https://app.velto.io/app/mirel-desk?standalone=1&sv=1.0.0.4";

const raw = readFileSync(new URL("../../src/main/resources/bridge.js", import.meta.url), "utf8");

// The text as CMake embeds it: configure_file(@ONLY) fills every @NAME@.
export const source = raw.replaceAll("@VELTO_PLATFORM_DOMAIN@", DOMAIN);
if (/@[A-Za-z_][A-Za-z0-9_]*@/.test(source)) throw new Error("bridge.js holds a text that CMake would replace");

export function memoryStorage(entries = {}) {
  const map = new Map(Object.entries(entries));
  return {
    map,
    getItem: (key) => (map.has(key) ? map.get(key) : null),
    setItem: (key, value) => void map.set(key, String(value)),
  };
}

// Lets all pending promise callbacks of the page run.
export const settle = () => new Promise((resolve) => setImmediate(resolve));

export function deferred() {
  let resolve, reject;
  const promise = new Promise((res, rej) => { resolve = res; reject = rej; });
  return { promise, resolve, reject };
}

// options: href, origin (defaults to the URL's), referrer, panelUrl, frame, storage (an object, or a
// function that throws, standing for a window whose sessionStorage cannot be read), now,
// api (false: no page API), reply(command, args) -> what invoke returns.
export function page(options = {}) {
  const href = options.href ?? PANEL;
  const calls = [];
  const posted = [];
  const replaced = [];
  const listeners = [];
  const clock = { now: options.now ?? 1_700_000_000_000 };
  const reply = options.reply ?? ((command) => Promise.resolve(command === "tts_available" ? true : null));

  class FakeDate extends Date {
    static now() { return clock.now; }
  }

  const win = {
    URL,
    URLSearchParams,
    Date: FakeDate,
    location: {
      href,
      origin: options.origin ?? new URL(href).origin,
      replace: options.replace ?? ((url) => void replaced.push(url)),
    },
    document: { referrer: options.referrer ?? "" },
    addEventListener(type, listener) { listeners.push({ type, listener }); },
    postMessage(data, targetOrigin) { posted.push({ to: "self", data: structuredClone(data), targetOrigin }); },
  };
  win.window = win;
  win.top = options.frame ? {} : win;
  const panelUrl = "panelUrl" in options ? options.panelUrl : PANEL;
  if (panelUrl !== undefined) win.__VT_PANEL_URL = panelUrl;
  const storage = options.storage ?? memoryStorage();
  Object.defineProperty(win, "sessionStorage", {
    get: typeof storage === "function" ? storage : () => storage,
  });
  if (options.api !== false) {
    win.__WEFT__ = { core: { invoke(command, args) {
      // Arguments reach the shell as JSON; the copy also leaves the page's realm behind.
      calls.push([command, JSON.parse(JSON.stringify(args))]); return reply(command, args); } } };
  }

  const context = vm.createContext(win);
  const run = () => vm.runInContext(source, context, { filename: "bridge.js" });

  // Delivers a message event to the page's listeners, as the window would.
  function message(data, { origin = win.location.origin, source = win } = {}) {
    for (const { type, listener } of listeners) if (type === "message") listener({ data, origin, source });
  }

  // A window that sends messages to the page and records what comes back.
  function sender(name) {
    return { postMessage(data, targetOrigin) { posted.push({ to: name, data: structuredClone(data), targetOrigin }); } };
  }

  return { win, run, calls, posted, replaced, listeners, clock, message, sender };
}
