// The page side of the weft bridge: window.__WEFT__. Injected into the top frame at document
// start; everything it relies on is captured here, before any page script runs, so a page
// cannot intercept the transport. The invoke key never leaves this closure.
(function () {
  "use strict";
  if (window.__WEFT__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.weft;
  if (!channel || typeof channel.postMessage !== "function") return;

  const KEY = "@WEFT_INVOKE_KEY@";
  // The native side refuses longer arguments and command names; they are not sent at all.
  const MAX_ARG_LENGTH = 64 * 1024 * 1024;
  const MAX_COMMAND_LENGTH = 256;
  const apply = Reflect.apply;
  const post = channel.postMessage;
  const PromiseCtor = Promise;
  const then = Promise.prototype.then;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const isView = ArrayBuffer.isView;
  const getPrototypeOf = Object.getPrototypeOf;
  const ObjectPrototype = Object.prototype;
  const isArray = Array.isArray;
  const ArrayCtor = Array;
  const arrayFrom = Array.from;
  const atobFn = atob;
  const charCodeAt = String.prototype.charCodeAt;
  const isArrayBuffer = (v) => {
    // Primitives, arrays and plain objects are never buffers; the brand test below throws for
    // them, which costs more than the rest of a call.
    if (v === null || typeof v !== "object" || isArray(v) || getPrototypeOf(v) === ObjectPrototype) return false;
    try { apply(byteLengthOf, v, []); return true; } catch (_) { return false; }
  };
  const byteLengthOf = Object.getOwnPropertyDescriptor(ArrayBuffer.prototype, "byteLength").get;
  const sliceBuffer = ArrayBuffer.prototype.slice;
  const viewBuffer = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(Uint8Array.prototype), "buffer").get;
  const viewOffset = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(Uint8Array.prototype), "byteOffset").get;
  const viewLength = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(Uint8Array.prototype), "byteLength").get;
  const dvBuffer = Object.getOwnPropertyDescriptor(DataView.prototype, "buffer").get;
  const dvOffset = Object.getOwnPropertyDescriptor(DataView.prototype, "byteOffset").get;
  const dvLength = Object.getOwnPropertyDescriptor(DataView.prototype, "byteLength").get;
  const toStr = String;
  const btoaFn = btoa;
  const fromCharCode = String.fromCharCode;
  const U8 = Uint8Array;
  const subarray = Uint8Array.prototype.subarray;
  const freeze = Object.freeze;
  const defineProperty = Object.defineProperty;
  const MapCtor = Map;
  const cryptoObject = crypto;
  const getRandomValues = crypto.getRandomValues;
  const mapGet = Map.prototype.get, mapSet = Map.prototype.set, mapDelete = Map.prototype.delete;

  function bytesOf(view) {
    let getters;
    try { apply(viewBuffer, view, []); getters = [viewBuffer, viewOffset, viewLength]; }
    catch (_) { getters = [dvBuffer, dvOffset, dvLength]; }
    const buffer = apply(getters[0], view, []);
    const offset = apply(getters[1], view, []);
    return apply(sliceBuffer, buffer, [offset, offset + apply(getters[2], view, [])]);
  }

  // Bytes cross the message channel as base64 text.
  function base64Of(buffer) {
    const all = new U8(buffer);
    let binary = "";
    for (let i = 0; i < all.length; i += 0x8000)
      binary += apply(fromCharCode, null, apply(subarray, all, [i, i + 0x8000]));
    return btoaFn(binary);
  }

  function errorText(e) {
    if (typeof e === "string") return e;
    if (e && typeof e.message === "string") return e.message;
    return toStr(e);
  }

  function invoke(cmd, args) {
    return new PromiseCtor(function (resolve, reject) {
      let message;
      try {
        cmd = toStr(cmd);
        if (cmd.length > MAX_COMMAND_LENGTH) {
          reject("Command name longer than 256 bytes not allowed by ACL");
          return;
        }
        if (isArrayBuffer(args)) message = { k: KEY, c: cmd, b: base64Of(args) };
        else if (isView(args)) message = { k: KEY, c: cmd, b: base64Of(bytesOf(args)) };
        else {
          let payload = stringify(args === undefined ? {} : args);
          if (payload === undefined) payload = "null";
          message = { k: KEY, c: cmd, a: payload };
        }
      } catch (e) {
        reject(errorText(e));
        return;
      }
      const length = message.a !== undefined ? message.a.length : (message.b.length >> 2) * 3;
      if (length > MAX_ARG_LENGTH) {
        reject("invalid args for command `" + message.c + "`: longer than 64 MiB");
        return;
      }
      let sent;
      try {
        sent = apply(post, channel, [message]);
      } catch (e) {
        reject(errorText(e));
        return;
      }
      apply(then, sent, [function (reply) {
        if (typeof reply !== "string" || reply.length === 0) {
          reject("the command gave no answer");
          return;
        }
        const body = reply.slice(1);
        if (reply[0] === "o") {
          let value;
          try { value = parse(body); } catch (e) { reject("invalid answer: " + errorText(e)); return; }
          resolve(value);
        } else if (reply[0] === "b") {
          // Bytes cross as base64 and are answered as an array of numbers.
          let binary;
          try { binary = atobFn(body); } catch (e) { reject("invalid answer: " + errorText(e)); return; }
          const bytes = new U8(binary.length);
          for (let i = 0; i < binary.length; i++) bytes[i] = apply(charCodeAt, binary, [i]);
          resolve(apply(arrayFrom, ArrayCtor, [bytes]));
        } else {
          reject(body);
        }
      }, function (e) { reject(errorText(e)); }]);
    });
  }

  // Events: handlers live here; the native side knows each listener by its id. The ids start at
  // a random point in each document (below 2^53, exact as numbers): a delivery that the native
  // side sent to the document before, and that ran in this one because the window moved on in
  // between, names no listener here.
  const listeners = new MapCtor();
  const seed = new Uint32Array(2);
  apply(getRandomValues, cryptoObject, [seed]);
  let nextId = (seed[0] & 0xfffff) * 4294967296 + seed[1] + 1;

  function unlisten(event, id) {
    apply(mapDelete, listeners, [id]);
    return invoke("@event/unsubscribe", { event: event, eventId: id });
  }

  function listen(event, handler) {
    const id = nextId++;
    apply(mapSet, listeners, [id, { event: toStr(event), handler: handler }]);
    return apply(then, invoke("@event/subscribe", { event: toStr(event), handler: id }), [
      function () { return function () { return unlisten(event, id); }; },
      function (e) { apply(mapDelete, listeners, [id]); throw e; }]);
  }

  function once(event, handler) {
    let stop = null;
    const ready = listen(event, function (message) {
      if (stop) stop();
      handler(message);
    });
    return apply(then, ready, [function (fn) { stop = fn; return fn; }]);
  }

  // Called by the native side with the listener id and the event record.
  function deliver(id, message) {
    const entry = apply(mapGet, listeners, [id]);
    if (!entry) return;
    try { entry.handler(message); } catch (e) { setTimeout(function () { throw e; }, 0); }
  }

  const component = (name, commands) => {
    const out = {};
    for (const c of commands) out[c[0]] = (args) => invoke("@" + name + "/" + c[1], args);
    return freeze(out);
  };

  const api = freeze({
    core: freeze({ invoke: invoke }),
    event: freeze({
      listen: listen,
      once: once,
      unlisten: unlisten,
      emit: (event, payload) => invoke("@event/broadcast", { event: toStr(event), payload: payload === undefined ? null : payload }),
      emitTo: (target, event, payload) => invoke("@event/send_to", { target: target, event: toStr(event), payload: payload === undefined ? null : payload }),
      __deliver: deliver,
    }),
    app: component("app", [["getName", "get_name"], ["getVersion", "get_version"], ["getIdentifier", "get_identifier"],
                           ["getFrameworkVersion", "get_framework_version"], ["getBundleType", "get_bundle_type"]]),
  });
  defineProperty(window, "__WEFT__", { value: api, writable: false, configurable: false, enumerable: false });
})();
