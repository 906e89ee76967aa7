// Page bridge of the Velto desktop shell. Runs at the creation of every top-level document
// (and, where the webview does so, of every frame's document) before the page's own scripts.
// Two parts that know nothing of each other: the speech bridge and the launcher guard.

// Speech bridge: answers the panel's "velto.tts.*" messages with the shell's speech commands.
// Every failure is silent, so the panel falls back to its own speech.
(function () {
  "use strict";
  if (window.__VELTO_DESKTOP_BRIDGE_INSTALLED__) return;
  window.__VELTO_DESKTOP_BRIDGE_INSTALLED__ = true;
  window.__VELTO_DESKTOP__ = true;

  var PLATFORM_DOMAIN = "@VELTO_PLATFORM_DOMAIN@";
  var PREFIX = "velto.tts.";
  // UTF-16 code units; the shell applies its own limit in characters on top.
  var MAX_TEXT = 400;
  var DEFAULT_LANG = "fa-IR";
  var DEFAULT_RATE = 1.0;

  var nativeTtsProbed = false;
  var nativeTtsAvailable = false;

  // The framework's invoke, or null when the page has no way to reach the shell.
  function invoke(command, args) {
    try {
      var api = window.__WEFT__;
      var core = api && api.core;
      if (!core || typeof core.invoke !== "function") return null;
      return core.invoke(command, args);
    } catch (e) {
      return null;
    }
  }

  function isPromiseLike(value) {
    return value != null && typeof value.then === "function";
  }

  // Rejections of commands whose answer nobody waits for are dropped here.
  function fireAndForget(command, args) {
    var result = invoke(command, args);
    if (isPromiseLike(result)) Promise.resolve(result).then(null, function () {});
  }

  function isTrustedOrigin(origin) {
    if (origin === window.location.origin) return true;
    var host;
    try {
      host = new URL(origin).hostname;
    } catch (e) {
      return false;
    }
    return host === PLATFORM_DOMAIN ||
      host.endsWith("." + PLATFORM_DOMAIN) ||
      host === "localhost" ||
      host === "127.0.0.1";
  }

  // Asked once per document; requests that come while it is outstanding get false.
  function probeNativeTts() {
    if (nativeTtsProbed) return Promise.resolve(nativeTtsAvailable);
    nativeTtsProbed = true;
    var reply = invoke("tts_available", {});
    if (!isPromiseLike(reply)) {
      nativeTtsAvailable = false;
      return Promise.resolve(false);
    }
    return Promise.resolve(reply).then(
      function (value) {
        nativeTtsAvailable = !!value;
        return nativeTtsAvailable;
      },
      function () {
        nativeTtsAvailable = false;
        return false;
      });
  }

  function speak(data) {
    var text = typeof data.text === "string" ? data.text.slice(0, MAX_TEXT).trim() : "";
    if (!text) return;
    var lang = typeof data.lang === "string" ? data.lang : DEFAULT_LANG;
    var rate = typeof data.rate === "number" && data.rate > 0 && data.rate <= 2 ? data.rate : DEFAULT_RATE;
    probeNativeTts().then(function (available) {
      if (available) fireAndForget("tts_speak", { text: text, lang: lang, rate: rate });
    });
  }

  function stop() {
    if (nativeTtsAvailable) fireAndForget("tts_stop", {});
  }

  function ping(event) {
    var source = event.source || window;
    var origin = event.origin === "null" ? "*" : event.origin;
    probeNativeTts().then(function (available) {
      if (!available) return;
      try {
        source.postMessage({ type: "velto.tts.pong" }, origin);
      } catch (e) {
        // The sender may be gone or closed; it keeps its own fallback.
      }
    });
  }

  window.addEventListener("message", function (event) {
    var data = event.data;
    if (!data || typeof data.type !== "string" || data.type.indexOf(PREFIX) !== 0) return;
    if (!isTrustedOrigin(event.origin)) return;
    switch (data.type) {
      case "velto.tts.speak": speak(data); break;
      case "velto.tts.stop": stop(); break;
      case "velto.tts.ping": ping(event); break;
      default: break; // our own pong among them
    }
  });
})();

// Launcher guard: a window that lands on the platform's launcher (or on a page reached from it)
// goes back to its own panel, with a loop breaker for a panel that itself ends on the launcher.
(function () {
  "use strict";
  if (window.__VT_SCOPE_GUARD__) return;
  window.__VT_SCOPE_GUARD__ = true;

  // Query keys of sign-in and hand-off routes: such pages are never sent away.
  var KEEP_PARAMS = ["auth", "next", "redirect", "share", "velto_sso", "signin", "login", "ticket"];
  var LAUNCHER_PATHS = ["", "/", "/index.html", "/index.htm", "/home"];
  var BROWSER_PANEL = "/app/browser";
  var BOUNCE_KEY = "velto.scope.bounce";
  var BOUNCE_WINDOW_MS = 15000;
  var MAX_BOUNCES = 3;
  var FALLBACK_KEY = "vtb";
  var MAX_FALLBACK_BOUNCES = 2;

  function parseUrl(text) {
    try {
      return new URL(text);
    } catch (e) {
      return null;
    }
  }

  // Scheme, host and port; URL.origin would make two opaque origins ("null") equal.
  function sameOrigin(a, b) {
    return a.protocol === b.protocol && a.hostname === b.hostname && a.port === b.port;
  }

  function isLauncherEntry(path) {
    return LAUNCHER_PATHS.indexOf(path) >= 0;
  }

  // Where to send a document at `here` in a window whose panel is `start`; "" leaves it alone.
  function scopeTarget(start, here, referrer) {
    var startUrl = parseUrl(start);
    var hereUrl = parseUrl(here);
    if (!startUrl || !hereUrl) return "";
    if (!sameOrigin(startUrl, hereUrl)) return "";
    var panel = /^\/app\/[^\/]+/.exec(startUrl.pathname);
    if (!panel) return "";
    var ownPath = panel[0];
    if (ownPath === BROWSER_PANEL) return "";
    var path = hereUrl.pathname;
    if (path === ownPath || path.indexOf(ownPath + "/") === 0) return "";
    for (var i = 0; i < KEEP_PARAMS.length; i++) {
      if (hereUrl.searchParams.has(KEEP_PARAMS[i])) return "";
    }
    if (isLauncherEntry(path)) return startUrl.href;
    if (referrer) {
      var from = parseUrl(referrer);
      if (from && sameOrigin(startUrl, from) && isLauncherEntry(from.pathname)) return startUrl.href;
    }
    return "";
  }

  window.__vtScopeTarget = scopeTarget;

  function readText(read) {
    try {
      var value = read();
      return value == null ? "" : String(value);
    } catch (e) {
      return "";
    }
  }

  // The decimal run after the first "?vtb=" or "&vtb=", wrapped to 32 bits like the record's count.
  function fallbackCount(address) {
    var match = /[?&]vtb=([0-9]*)/.exec(address);
    if (!match) return 0;
    var value = 0;
    for (var i = 0; i < match[1].length; i++) {
      value = (value * 10 + (match[1].charCodeAt(i) - 48)) % 4294967296;
    }
    return value | 0;
  }

  try {
    if (window.top !== window) return;
    var start = window.__VT_PANEL_URL;
    if (typeof start !== "string" || !start) return;
    var here = readText(function () { return window.location.href; });
    var referrer = readText(function () { return window.document.referrer; });
    var target = scopeTarget(start, here, referrer);
    if (!target) return;

    try {
      var now = Date.now();
      var count = 0;
      var stored = window.sessionStorage.getItem(BOUNCE_KEY);
      if (stored) {
        var record = JSON.parse(stored);
        // A time in the future counts as recent, so a clock set back cannot reopen the loop.
        if (record && typeof record.t === "number" && now - record.t < BOUNCE_WINDOW_MS &&
            typeof record.n === "number") {
          count = record.n | 0;
        }
      }
      if (count >= MAX_BOUNCES) return;
      window.sessionStorage.setItem(BOUNCE_KEY, JSON.stringify({ n: count + 1, t: now }));
    } catch (storageFailed) {
      // No usable session storage: carry the count in the address instead.
      var seen = fallbackCount(here);
      if (seen >= MAX_FALLBACK_BOUNCES) return;
      try {
        var next = new URL(target);
        next.searchParams.set(FALLBACK_KEY, String(seen + 1));
        window.location.replace(next.href);
      } catch (e) {
        // Leave the page where it is.
      }
      return;
    }
    window.location.replace(target);
  } catch (e) {
    // The guard never breaks a page.
  }
})();
