// The framework in a real webview: each scenario runs in a child process of this program
// (on the test's own X server when there is no display), and reports what the page saw as
// lines "key=json".
#include <gtest/gtest.h>
#include <glib.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "url_webview.h"
#include "weft/acl.h"
#include "weft/app.h"

namespace {

namespace fs = std::filesystem;

// The script's steps run one after another, since nearly all are awaited. `attempt` reports {ok:
// value} or {err: error}, so a refused call is recorded like a result and the script goes on. The
// messages with a wrong, missing or overlong key aren't awaited: no answer is expected, and an
// await would hold the script there for good. The 800 ms sleep before `local_done` leaves time for
// a stray answer or event to show up as a line. `go_remote` comes last because it replaces this
// page.
const char* kLocalPage = R"html(<!doctype html><html><body><script>
const W = window.__WEFT__;
const report = (k, v) => W.core.invoke("report", {k, v});
async function attempt(k, cmd, args) {
  try { await report(k, {ok: await W.core.invoke(cmd, args)}); } catch (e) { await report(k, {err: e}); }
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
window.addEventListener("message", (e) => report("frame", e.data));
(async () => {
  await attempt("json", "echo", {text: "hi", n: 5});
  await attempt("u8", "echo", new Uint8Array([1, 2, 3]));
  await attempt("dataview", "echo", new DataView(new Uint8Array([5, 6, 7, 8]).buffer, 1, 2));
  await attempt("arraybuffer", "echo", new Uint8Array([9]).buffer);
  await attempt("surrogate", "echo", {text: "a\ud800b\udc00c\ud83d\ude00"});
  await attempt("array_payload", "echo", [1, "x"]);
  await attempt("async", "from_worker", {});
  await attempt("acl", "not_granted", {});
  await attempt("not_found", "unhandled", {});
  await attempt("plugin", "@tray/create_tray", {});
  await attempt("component_not_found", "@app/show_app", {});
  await attempt("arg_error", "needs_text", [1]);
  await attempt("app_name", "@app/get_name", {});
  await attempt("unserialisable", "echo", {n: 1n});
  await report("key_hidden", !/[0-9a-f]{32}/.test(String(W.core.invoke)) && !/[0-9a-f]{32}/.test(document.documentElement.outerHTML));
  await report("api_fixed", (() => { try { window.__WEFT__ = null; } catch (_) {} return window.__WEFT__ === W; })());
  // Messages with this start's key but parts past their bounds (the page API sends none).
  const keyed = window.__keyed;
  await report("long_name", await keyed({c: "n".repeat(1 << 20), a: "{}"}));
  await report("name_at_limit", await keyed({c: "n".repeat(256), a: "{}"}));
  await report("long_args", await keyed({c: "echo", a: "[" + " ".repeat(64 << 20) + "]"}));
  await report("long_bytes", await keyed({c: "echo", b: "A".repeat((64 << 20) / 3 * 4 + 8)}));
  keyed({k: window.__key + "0".repeat(1 << 20), c: "count", a: "{}"}).then(() => report("long_key", "answered"));
  const raw = window.webkit.messageHandlers.weft;
  raw.postMessage({k: "0".repeat(64), c: "count", a: "{}"}).then(() => report("bad_key", "answered"), () => report("bad_key", "rejected"));
  raw.postMessage({c: "count", a: "{}"}).then(() => report("no_key", "answered"), () => report("no_key", "rejected"));
  const frame = document.createElement("iframe");
  frame.src = "data:text/html," + encodeURIComponent(`<script>
    let api = "none"; try { api = typeof parent.__WEFT__; } catch (e) { api = "blocked"; }
    window.webkit.messageHandlers.weft.postMessage({c: "count", a: "{}"});
    parent.postMessage({own: typeof window.__WEFT__, parent: api}, "*");
  <\/script>`);
  document.body.appendChild(frame);
  await W.event.listen("ping", (m) => report("event " + m.payload.from, m.event));
  const stop = await W.event.listen("other", (m) => report("other_event", m.payload));
  await stop();
  await attempt("emit_native", "emit_native", {});
  await W.event.emit("other", {never: true});
  await W.event.emit("ping", {from: "page"});
  await W.event.emitTo("main", "ping", {from: "page to main"});
  await attempt("cleared", "clear", {});
  await sleep(800);
  await report("local_done", location.href);
  await W.core.invoke("go_remote", {});
})();
</script></body></html>)html";

// Shown under an https address (no network involved): the call origin is remote.
const char* kRemotePage = R"html(<!doctype html><html><body><script>
const W = window.__WEFT__;
const report = (k, v) => W.core.invoke("report", {k, v});
(async () => {
  try { await W.core.invoke("local_only", {}); report("remote_local_only", "admitted"); }
  catch (e) { report("remote_local_only", e); }
  await report("remote_done", true);
})();
</script></body></html>)html";

// Closes the only window as soon as the page loads. The failing-setup scenario uses it too, as a
// mere filler: its hook returns an error before it creates a window.
const char* kClosePage = R"html(<!doctype html><html><body><script>
window.__WEFT__.core.invoke("close_me", {});
</script></body></html>)html";

// Image files by path: each name below the folder that the scenario declares (@DIR@).
const char* kImagePage = R"html(<!doctype html><html><body><script>
const W = window.__WEFT__;
(async () => {
  const out = {};
  const paths = {plain: "@DIR@/ok.png", below: "@DIR@/sub/ok.png", dotted: "@DIR@/sub/../ok.png",
                 link: "@DIR@/link.png", linked_folder: "@DIR@/linked/ok.png", fifo: "@DIR@/fifo.png",
                 folder: "@DIR@/sub", missing: "@DIR@/missing.png", up: "@DIR@/../outside.png",
                 outside: "@DIR@".slice(0, -"/images".length) + "/outside.png", relative: "ok.png", too_long: "@DIR@/big.png",
                 not_image: "@DIR@/text.png", the_folder: "@DIR@"};
  for (const [k, path] of Object.entries(paths)) {
    try { out[k] = await W.core.invoke("@image/read_size", {rid: await W.core.invoke("@image/create_from_file", {path})}); }
    catch (e) { out[k] = e; }
  }
  await W.core.invoke("report", {k: "images", v: out});
  await W.core.invoke("report", {k: "images_done", v: true});
})();
</script></body></html>)html";

// Compresses the page with the `brotli` command line tool, which must be on the search path; an
// empty result means that the command failed. The folder name carries the process id, so test
// processes running side by side don't share files.
std::vector<std::uint8_t> brotli_pack(const std::string& text) {
  auto dir = fs::temp_directory_path() / ("weft-test-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto in = dir / "page.html", out = dir / "page.html.br";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the tool reads it.
  std::ofstream(in, std::ios::binary) << text;
  std::string cmd = "brotli -f -q 5 -o '" + out.string() + "' '" + in.string() + "'";
  if (std::system(cmd.c_str()) != 0) return {};
  std::vector<std::uint8_t> bytes;
  {
    std::ifstream packed(out, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(packed), {});
  }
  fs::remove_all(dir);
  return bytes;
}

// Builds a grant that holds for the window labelled `main` only. Without a pattern the origin's
// pattern stays as it was default-made. The results of both compile calls are dereferenced
// unchecked, so a pattern passed here must be one that compiles.
weft::CommandGrant grant(bool local, const char* pattern = nullptr) {
  weft::CommandGrant g;
  g.origin.kind = local ? weft::CallOrigin::Kind::Local : weft::CallOrigin::Kind::Remote;
  if (pattern) g.origin.pattern = *weft::compile_url_pattern(pattern);
  g.window_labels = {*weft::compile_glob("main")};
  return g;
}

// The context shared by the scenarios: one compressed page at /index.html, two page scripts and
// the command grants. The identifier matters to the parent, which looks for a data folder of that
// name once the child has ended.
weft::AppContext scenario_context(const char* page) {
  weft::AppContext ctx;
  ctx.config.identifier = "io.weft.test";
  ctx.product.name = "Weft Test";
  ctx.assets.assets["/index.html"] = brotli_pack(page);
  // A second script gets the invoke key too: it lets the page send messages the page API never makes.
  ctx.page_api_scripts = {weft::page_api_script(),
                          "window.__key = '@WEFT_INVOKE_KEY@'; window.__keyed = (m) => "
                          "window.webkit.messageHandlers.weft.postMessage(Object.assign({k: window.__key}, m));"};
  ctx.acl.has_app_manifest = true;
  // What is listed here decides which error the page sees. `unhandled` is granted but `handle`
  // doesn't know it, so it ends as "not found"; `not_granted` is left out, so the ACL refuses it.
  // The tray and `show_app` entries are granted for the same reason: their errors must come from
  // the lookup after the ACL.
  for (const char* key : {"echo", "from_worker", "unhandled", "needs_text", "count", "emit_native", "clear",
                          "go_remote", "report", "close_me", "@tray/create_tray", "@app/show_app", "@app/get_name",
                          "@event/subscribe", "@event/unsubscribe", "@event/broadcast", "@event/send_to"})
    ctx.acl.granted[key] = {grant(true), grant(false, "https://app.example.org")};
  // Granted to local pages only, so the same call made after the move to the https address must be
  // refused.
  ctx.acl.granted["local_only"] = {grant(true)};
  return ctx;
}

// Writes one result for the parent, which splits at line ends and at the first "=". A key must
// therefore hold no "=" and the JSON must fit on one line, as `dump()` without an indent gives it.
// The flush matters because stdout is a pipe here: buffered lines would be lost if the child were
// killed by the timeout.
void print_line(const std::string& key, const std::string& json) {
  std::printf("%s=%s\n", key.c_str(), json.c_str());
  std::fflush(stdout);
}

// Counts the runs of `count`. The page sends that command only in messages whose key is wrong or
// missing, so a value above zero means that such a message got through.
int count_calls = 0;

// Returning true means the command was taken, even when its reply comes later from a worker or a
// callback. Returning false gives the page "Command ... not found". Replies are JSON text, hence
// "null" and the quoted "\"done\"".
bool handle(weft::Invoke& call) {
  const std::string& c = call.command;
  if (c == "echo") {
    // The payload holds either raw bytes or JSON. Bytes go back as an array of numbers under
    // `bytes`, so the parent can tell which form arrived: a Uint8Array of 1, 2, 3 returns
    // {"bytes":[1,2,3]}, while the array [1, "x"] comes back unchanged.
    if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&call.payload.value))
      call.reply.ok(nlohmann::json({{"bytes", *bytes}}).dump());
    else
      call.reply.ok(std::get<nlohmann::json>(call.payload.value).dump());
    return true;
  }
  if (c == "from_worker") {
    // The call is captured by value because `handle` returns before the task has to run, and a
    // reference would then dangle. Note the sense of `main`: it is true when the task runs off the
    // main thread. Asking for the window's address from there is part of the test.
    weft::spawn([call]() mutable {
      auto url = call.window.url();
      call.reply.ok(nlohmann::json({{"main", !weft::on_main_thread()}, {"url", url ? url->href() : url.error()}}).dump());
    });
    return true;
  }
  if (c == "needs_text") {
    auto text = weft::arg_text(call, "text");
    if (!text) call.reply.err(text.error());
    else call.reply.ok("null");
    return true;
  }
  if (c == "count") {
    ++count_calls;
    call.reply.ok("null");
    return true;
  }
  if (c == "emit_native") {
    auto done = call.window.app().emit("ping", {{"from", "native"}});
    call.reply.ok(done ? "true" : "false");
    return true;
  }
  if (c == "clear") {
    // The callback may run after this function has returned, so it owns a copy of the reply.
    // `call.reply` is used only when the clearing could not be started, and then with the error
    // text.
    auto reply = call.reply;
    auto sent = call.window.clear_browsing_data([reply]() mutable { reply.ok("\"done\""); });
    if (!sent) call.reply.err(sent.error());
    return true;
  }
  if (c == "go_remote") {
    // Answered before the load is requested, because the page that made the call is about to be
    // replaced.
    call.reply.ok("null");
    call.window.with_webview([](WebKitWebView* webview) {
      webkit_web_view_load_alternate_html(webview, kRemotePage, "https://app.example.org/remote", nullptr);
    });
    return true;
  }
  if (c == "local_only") {
    call.reply.ok("null");
    return true;
  }
  if (c == "close_me") {
    call.reply.ok("null");
    call.window.close();
    return true;
  }
  if (c == "report") {
    // The key is dereferenced unchecked: each page passes `k` as text. `v` can be absent, since
    // JSON leaves out a property whose value is undefined; that is printed as null.
    auto key = weft::arg_text(call, "k");
    const auto& json = std::get<nlohmann::json>(call.payload.value);
    print_line(*key, json.contains("v") ? json["v"].dump() : "null");
    call.reply.ok("null");
    // Ends the loop with 7, a code that closing the last window doesn't give (that yields 0), so
    // the parent can tell the two endings apart.
    if (*key == "images_done") call.window.app().exit(7);
    // The last report of the page scenario. The committed address and the counter are printed only
    // now, when both pages have sent all their messages, and before the loop is told to end.
    if (*key == "remote_done") {
      auto url = call.window.url();
      print_line("committed", nlohmann::json(url ? url->href() : url.error()).dump());
      print_line("count", std::to_string(count_calls));
      call.window.app().exit(7);
    }
    return true;
  }
  return false;
}

// The setup hook that opens the window the grants name. An error from the first creation is
// returned and so fails the setup. The second creation reuses the same label on purpose: it must
// be refused, and the window found afterwards is the first one.
weft::SetupHook open_main() {
  return [](weft::App& app) -> std::expected<void, std::string> {
    weft::WindowSettings s;
    s.label = "main";
    s.page = weft::AppPage{"/index.html"};
    s.title = "weft test";
    s.min_width = 200;
    s.min_height = 150;
    auto w = app.create_window(s);
    if (!w) return std::unexpected(w.error());
    auto again = app.create_window(s);
    print_line("duplicate", nlohmann::json(again ? std::string("created") : again.error()).dump());
    print_line("found", app.find_window("main") ? "true" : "false");
    return {};
  };
}

// ---- the child side ----

TEST(WebviewChild, Run) {
  // In a normal run of the test program the variable is unset and this test skips itself.
  // `run_child` sets it and selects this test alone by filter.
  const char* mode = std::getenv("WEFT_SCENARIO");
  if (!mode) GTEST_SKIP() << "runs only as the child of a scenario";
  std::string m = mode;
  // Stays -1 if the mode matches no branch, so an unknown scenario shows up as "exit=-1".
  std::expected<int, std::string> code = -1;
  if (m == "page") code = weft::run(scenario_context(kLocalPage), handle, open_main());
  else if (m == "close") code = weft::run(scenario_context(kClosePage), handle, open_main());
  else if (m == "images") {
    std::string dir = std::getenv("WEFT_IMAGE_DIR");
    std::string page = kImagePage;
    // Each round searches from the start again, which ends because every replacement removes one
    // placeholder; the folder's path must not contain "@DIR@" itself. The 5 is the placeholder's
    // length.
    for (auto at = page.find("@DIR@"); at != std::string::npos; at = page.find("@DIR@"))
      page.replace(at, 5, dir);
    auto ctx = scenario_context(page.c_str());
    ctx.config.image_folders = {dir};
    for (const char* key : {"@image/create_from_file", "@image/read_size"}) ctx.acl.granted[key] = {grant(true)};
    code = weft::run(std::move(ctx), handle, open_main());
  }
  else if (m == "setup_fails")
    code = weft::run(scenario_context(kClosePage), handle,
                     [](weft::App&) -> std::expected<void, std::string> { return std::unexpected(std::string("boom")); });
  // Reached only when `weft::run` returns. The line's absence is therefore a result too: the
  // failing-setup test expects it.
  print_line("exit", code ? std::to_string(*code) : nlohmann::json(code.error()).dump());
}

// ---- the parent side ----

struct ChildRun {
  // The raw wait status as g_spawn_sync gives it, not the exit code; -1 when the child was never
  // started. The loop's own exit code arrives as the `exit` line.
  int status = -1;
  std::map<std::string, nlohmann::json> lines;
  std::string err;
};

// Runs one scenario in a fresh child and collects its lines. Data and cache go to a new folder
// named by process id and mode, so no state carries over between scenarios. If nothing could be
// started, `lines` is empty and `err` tells why, which the tests print when an expected line is
// missing.
ChildRun run_child(const std::string& mode, const std::vector<std::string>& extra_env = {}) {
  auto home = fs::temp_directory_path() / ("weft-home-" + std::to_string(::getpid()) + "-" + mode);
  fs::remove_all(home);
  fs::create_directories(home);
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  ChildRun run;
  if (!url_test::Xvfb::ensure_display()) {
    run.err = "could not start Xvfb";
    return run;
  }
  // `timeout` ends a child whose page got stuck after 120 seconds; the test then fails on the
  // missing lines instead of hanging. It is a bare name, hence G_SPAWN_SEARCH_PATH below.
  std::vector<std::string> argv = {"timeout", "120", exe, "--gtest_filter=WebviewChild.Run"};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("WEFT_SCENARIO=" + mode);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  env.push_back("XDG_DATA_HOME=" + (home / "data").string());
  env.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
  env.push_back("WEBKIT_DISABLE_DMABUF_RENDERER=1");
  env.push_back("WEBKIT_DISABLE_COMPOSITING_MODE=1");
  // These arrays point into the strings of `argv` and `env`, so neither vector may change between
  // here and the spawn. Both arrays need the closing null.
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : env) e.push_back(s.data());
  e.push_back(nullptr);
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = -1;
  GError* error = nullptr;
  if (!g_spawn_sync(nullptr, a.data(), e.data(), G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err, &status, &error)) {
    run.err = error->message;
    g_error_free(error);
    return run;
  }
  run.status = status;
  run.err = err ? err : "";
  std::istringstream lines(out ? out : "");
  for (std::string line; std::getline(lines, line);) {
    // The test framework writes to the same stdout, so other lines are skipped. Its note "Google
    // Test filter = WebviewChild.Run" does contain "=", but what follows isn't JSON; the parse is
    // told not to throw and the line is dropped. For a repeated key the last value stays.
    auto eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    auto value = nlohmann::json::parse(line.substr(eq + 1), nullptr, false);
    if (!value.is_discarded()) run.lines[line.substr(0, eq)] = value;
  }
  g_free(out);
  g_free(err);
  // Has to be looked up before the folder is removed in the next step.
  run.lines["data_dir_exists"] = fs::exists(home / "data" / "io.weft.test");
  fs::remove_all(home);
  return run;
}

TEST(Webview, InvokeBridgeEventsAndOrigins) {
  if (std::getenv("WEFT_SCENARIO")) GTEST_SKIP();
  auto run = run_child("page");
  const auto& l = run.lines;
  // An absent key yields the text "<missing>", so the comparison fails with a readable value where
  // `at` would throw.
  auto get = [&](const char* key) { return l.contains(key) ? l.at(key) : nlohmann::json("<missing>"); };
  // The last report of the second page. Without it the script stopped somewhere on the way, and
  // the child's stderr says more than a row of failed comparisons.
  ASSERT_TRUE(l.contains("remote_done")) << run.err;

  EXPECT_EQ(get("duplicate"), "a window with the label `main` already exists");
  EXPECT_EQ(get("found"), true);
  EXPECT_EQ(get("json"), nlohmann::json::parse(R"({"ok":{"text":"hi","n":5}})"));
  EXPECT_EQ(get("u8"), nlohmann::json::parse(R"({"ok":{"bytes":[1,2,3]}})"));
  // The view starts at offset 1 and is 2 long over the bytes 5, 6, 7, 8: only 6 and 7 may arrive,
  // not the whole buffer beneath it.
  EXPECT_EQ(get("dataview"), nlohmann::json::parse(R"({"ok":{"bytes":[6,7]}})"));
  EXPECT_EQ(get("arraybuffer"), nlohmann::json::parse(R"({"ok":{"bytes":[9]}})"));
  // Each lone surrogate becomes U+FFFD (EF BF BD), while the proper pair stays one character of
  // four bytes. The literal is split before "b" and "c" because these are hex digits and would be
  // read into the escape.
  EXPECT_EQ(get("surrogate")["ok"]["text"], "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xF0\x9F\x98\x80");
  EXPECT_EQ(get("array_payload"), nlohmann::json::parse(R"({"ok":[1,"x"]})"));
  EXPECT_EQ(get("async"), nlohmann::json::parse(R"({"ok":{"main":true,"url":"weft://localhost/index.html"}})"));
  EXPECT_EQ(get("acl"), nlohmann::json({{"err", "Command not_granted not allowed by ACL"}}));
  EXPECT_EQ(get("not_found"), nlohmann::json({{"err", "Command unhandled not found"}}));
  EXPECT_EQ(get("plugin"), nlohmann::json({{"err", "plugin tray not found"}}));
  EXPECT_EQ(get("component_not_found"), nlohmann::json({{"err", "Command show_app not found"}}));
  EXPECT_EQ(get("arg_error"),
            nlohmann::json({{"err", "invalid args `text` for command `needs_text`: missing required key text"}}));
  EXPECT_EQ(get("app_name"), nlohmann::json({{"ok", "Weft Test"}}));
  // JSON.stringify throws for a BigInt. Only the presence of an error is checked, since its
  // wording belongs to the script engine.
  EXPECT_TRUE(get("unserialisable").contains("err"));
  EXPECT_EQ(get("key_hidden"), true);
  EXPECT_EQ(get("api_fixed"), true);
  // Each part of a message is measured before it is read; a long name is not echoed.
  EXPECT_EQ(get("long_name"), "eCommand name longer than 256 bytes not allowed by ACL");
  // Exactly 256 bytes is still within the bound, so this name is judged and echoed like a usual
  // one. The leading "e" is seen because `keyed` returns the raw reply, in which it marks an
  // error.
  EXPECT_EQ(get("name_at_limit"), "eCommand " + std::string(256, 'n') + " not allowed by ACL");
  // The text is 64 MiB of spaces plus two brackets, two bytes past the bound. The base64 text in
  // the next check decodes to a few bytes more than 64 MiB.
  EXPECT_EQ(get("long_args"), "einvalid args for command `echo`: longer than 64 MiB");
  EXPECT_EQ(get("long_bytes"), "einvalid args for command `echo`: longer than 64 MiB");
  // Calls without the key (or with a longer one) are never answered and run nothing.
  EXPECT_FALSE(l.contains("long_key"));
  EXPECT_FALSE(l.contains("bad_key"));
  EXPECT_FALSE(l.contains("no_key"));
  EXPECT_EQ(get("count"), 0);
  // A frame of another origin has no page API and cannot reach the top frame's.
  EXPECT_EQ(get("frame"), nlohmann::json({{"own", "undefined"}, {"parent", "blocked"}}));
  EXPECT_EQ(get("emit_native"), nlohmann::json({{"ok", true}}));
  EXPECT_EQ(get("event native"), "ping");
  EXPECT_EQ(get("event page"), "ping");
  EXPECT_EQ(get("event page to main"), "ping");
  // The listener was removed, and the removal awaited, before `other` was emitted.
  EXPECT_FALSE(l.contains("other_event"));
  EXPECT_EQ(get("cleared"), nlohmann::json({{"ok", "done"}}));
  EXPECT_EQ(get("local_done"), "weft://localhost/index.html");
  // The remote page: its calls are judged by its committed https address.
  EXPECT_EQ(get("remote_local_only"), "Command local_only not allowed by ACL");
  EXPECT_EQ(get("remote_done"), true);
  EXPECT_EQ(get("committed"), "https://app.example.org/remote");
  EXPECT_EQ(get("exit"), 7);
  EXPECT_EQ(get("data_dir_exists"), true);
}

// Image files are read from the declared folder only, never through a link, and only when
// they are regular files of a bounded size; every refusal is the same text.
TEST(Webview, ImageFilesComeFromTheDeclaredFolderOnly) {
  if (std::getenv("WEFT_SCENARIO")) GTEST_SKIP();
  auto top = fs::temp_directory_path() / ("weft-images-" + std::to_string(::getpid()));
  fs::remove_all(top);
  auto dir = top / "images";
  fs::create_directories(dir / "sub");
  // Width 2 and height 3 differ so that swapped values would be noticed.
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 2, 3);
  gdk_pixbuf_fill(pixbuf, 0x336699ff);
  for (auto path : {dir / "ok.png", dir / "sub" / "ok.png", top / "outside.png"})
    ASSERT_TRUE(gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr));
  g_object_unref(pixbuf);
  fs::create_symlink(top / "outside.png", dir / "link.png");
  // This link leads to a folder inside the declared one, yet is refused as well: the rule is about
  // links, not only about where they end.
  fs::create_directory_symlink(dir / "sub", dir / "linked");
  // Opening a FIFO for plain reading blocks until a writer comes, and none does here. Reading it
  // like a file would stall the child.
  ASSERT_EQ(::mkfifo((dir / "fifo.png").c_str(), 0600), 0);
  std::ofstream(dir / "text.png") << "not an image";
  // Past the file bound: sparse, nothing of it is read.
  fs::resize_file((std::ofstream(dir / "big.png"), dir / "big.png"), std::uintmax_t(33) << 20);

  auto run = run_child("images", {"WEFT_IMAGE_DIR=" + dir.string()});
  // Removed before the checks, so a failed ASSERT doesn't leave the folder behind.
  fs::remove_all(top);
  ASSERT_TRUE(run.lines.contains("images")) << run.err;
  const std::string refused = "cannot read the image: the path is outside the folders this application reads images from";
  nlohmann::json size = {{"width", 2}, {"height", 3}};
  auto got = run.lines["images"];
  // `dotted` is sub/../ok.png: a ".." is accepted as long as the path stays inside the folder.
  // `up` below uses one to leave it and is refused.
  for (const char* k : {"plain", "below", "dotted"}) EXPECT_EQ(got[k], size) << k;
  for (const char* k : {"link", "linked_folder", "fifo", "folder", "missing", "up", "outside", "relative", "too_long",
                        "the_folder"})
    EXPECT_EQ(got[k], refused) << k;
  // The path and the file type are fine here and only the content is not an image, so the error
  // must be another text than the refusal.
  EXPECT_TRUE(got["not_image"].is_string() && got["not_image"] != refused) << got["not_image"];
  EXPECT_EQ(run.lines["exit"], 7);
}

TEST(Webview, LastWindowClosedEndsTheLoopWithZero) {
  if (std::getenv("WEFT_SCENARIO")) GTEST_SKIP();
  auto run = run_child("close");
  ASSERT_TRUE(run.lines.contains("exit")) << run.err;
  EXPECT_EQ(run.lines["exit"], 0);
}

TEST(Webview, FailedSetupIsFatalWithTheHooksText) {
  if (std::getenv("WEFT_SCENARIO")) GTEST_SKIP();
  auto run = run_child("setup_fails");
  // No `exit` line means that `weft::run` didn't return to the test: the process ended with the
  // hook's text on stderr.
  EXPECT_FALSE(run.lines.contains("exit"));
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.err.find("fatal error: "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("boom"), std::string::npos) << run.err;
}

}  // namespace
