// The standard components that pages reach as "@component/command": application
// information, events, paths and resources; the registry of all of them.
#include <cstdlib>
#include <filesystem>

#include "internal.h"

namespace weft::detail {

// Writes the value as compact JSON text. The `replace` handler puts U+FFFD in place of invalid
// UTF-8; the default handler would throw, and strings such as file system paths may hold any
// bytes.
void answer(Invoke& call, const nlohmann::json& value) {
  call.reply.ok(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Gives a copy of the value. A bytes payload, a payload that is no object, a missing key and an
// explicit null all come back as null, so a caller that must tell these apart has to use the typed
// readers instead.
nlohmann::json arg_json(const Invoke& call, std::string_view key) {
  const auto* json = std::get_if<nlohmann::json>(&call.payload.value);
  if (!json || !json->is_object()) return nullptr;
  auto it = json->find(key);
  return it == json->end() ? nlohmann::json(nullptr) : *it;
}

std::string arg_error_text(const Invoke& call, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + call.command + "`: " + std::string(reason);
}

// A missing or null `label` means the calling window, while a label of another type is an error.
// An empty string counts as a given label and is looked up as it stands. On success the pointer is
// never null.
std::expected<WebviewRecord*, std::string> target_window(App::Impl& app, const Invoke& call) {
  auto label = arg_opt_text(call, "label");
  if (!label) return std::unexpected(label.error());
  std::string name = label->value_or(call.window.label());
  auto* rec = app.find(name);
  if (!rec) return std::unexpected(window_gone_text(name));
  return rec;
}

namespace {

constexpr std::string_view kFrameworkVersion = "0.1.0";

// The pre-release part comes before the build part, each with its own sign: 1.2.3 with pre "rc.1"
// and build "5" gives "1.2.3-rc.1+5".
std::string version_text(const SemVer& v) {
  std::string text = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  if (!v.pre.empty()) text += "-" + v.pre;
  if (!v.build.empty()) text += "+" + v.build;
  return text;
}

// Event names are kept with every listener and written into every delivery; listeners are
// kept per document. Both are bounded so that no page can grow them without end.
constexpr std::size_t kMaxEventName = 256;
constexpr std::size_t kMaxListeners = 1024;

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// What one page's emit may deliver in all, its payload once per listener that gets it: no more
// than one call may carry, so an emit costs the shell no more than the call that asked for it.
constexpr std::size_t kMaxEmitBytes = kMaxArgBytes;

// The framework's own events; the application names its own in the context.
constexpr std::string_view kFrameworkEventPrefix = "weft://";

// Shared by listening and emitting, so reserved names are accepted here: pages may subscribe to
// events that they may not emit.
std::expected<std::string, std::string> event_name(const Invoke& call) {
  auto name = arg_text(call, "event");
  if (!name) return name;
  // The length is judged first, so an overlong name is never echoed in the error text. 256 bytes
  // still pass, 257 do not.
  if (name->size() > kMaxEventName)
    return std::unexpected("invalid event name: longer than " + std::to_string(kMaxEventName) + " bytes");
  if (!valid_event_name(*name))
    return std::unexpected("invalid event name `" + *name + "`: use letters, digits, '-', '/', ':' and '_'");
  return name;
}

// The name of an event that a page emits: none of the framework's or the application's own.
std::expected<std::string, std::string> page_event_name(const App::Impl& app, const Invoke& call) {
  auto name = event_name(call);
  if (!name) return name;
  bool reserved = name->starts_with(kFrameworkEventPrefix);
  // The match is on the exact bytes, case included. An empty prefix in the list would reserve
  // every name, since every string starts with it.
  for (const auto& prefix : app.context.app_event_prefixes) reserved = reserved || name->starts_with(prefix);
  if (reserved) return std::unexpected("invalid event name `" + *name + "`: the application's own events are not sent by pages");
  return name;
}

// Pages of one origin: scheme, host and port alike; a page without a host has an origin of its
// own and shares it with none.
bool same_origin(const Url& a, const std::optional<Url>& b) {
  // Without the test of `a.host`, two pages that both lack a host would compare equal and share an
  // origin. An empty `b`, a window with no committed page, matches nothing.
  return b && a.host && a.scheme == b->scheme && a.host == b->host && a.port == b->port;
}

// Delivers a page's event to the listeners of the pages of its origin (in `only`, or in every
// window), or refuses it when it would deliver more than kMaxEmitBytes in all.
void emit_from_page(App::Impl& app, Invoke& call, WebviewRecord* only, const std::string& name) {
  // Serialized once and shared by all deliveries; its size in this form is what the limit counts.
  // A missing payload is sent as "null".
  const std::string payload =
      arg_json(call, "payload").dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::vector<WebviewRecord*> targets;
  std::size_t listeners = 0;
  // Collects the windows of the caller's origin and counts their listeners for this event. A page
  // that listens twice under two ids counts twice, as the limit is per listener and not per
  // window.
  auto take = [&](WebviewRecord& rec) {
    if (!same_origin(call.page, rec.committed)) return;
    targets.push_back(&rec);
    for (const auto& [id, event] : rec.event_listeners) listeners += event == name;
  };
  if (only) take(*only);
  else
    for (auto& [label, rec] : app.windows) take(*rec);
  // Dividing the limit avoids the overflow that size times listeners could cause, and the first
  // test keeps the divisor from being zero. Rounding down loses nothing: with a limit of 100 and 3
  // listeners, 33 bytes pass (99 in all) and 34 do not (102). The check stands before the first
  // delivery, so a refused event reaches no page at all.
  if (listeners > 0 && payload.size() > kMaxEmitBytes / listeners) {
    call.reply.err("event `" + name + "` not sent: " + std::to_string(listeners) + " listeners of " +
                   std::to_string(payload.size()) + " bytes each pass the " + std::to_string(kMaxEmitBytes >> 20) +
                   " MiB that one emit may deliver");
    return;
  }
  for (auto* rec : targets) deliver_event_text(app, rec, name, payload);
  // Null is also the answer when no page listened.
  answer(call, nullptr);
}

// Turns the optional reader into a strict one: missing and null become errors. The test is on the
// optional and not on the number, so 0 is a valid value. Negative numbers and floats, 3.0 among
// them, are already refused by arg_opt_u64.
std::expected<std::uint64_t, std::string> required_u64(const Invoke& call, std::string_view key) {
  auto v = arg_opt_u64(call, key);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::unexpected(arg_error_text(call, key, "missing required key " + std::string(key)));
  return **v;
}

// ---- paths ----

namespace fs = std::filesystem;

// A missing key reads as null and so gets the same error as a wrong type. One element that is no
// string refuses the whole list; an empty array passes and gives an empty list.
std::expected<std::vector<std::string>, std::string> arg_paths(const Invoke& call) {
  auto v = arg_json(call, "paths");
  if (!v.is_array()) return std::unexpected(arg_error_text(call, "paths", "expected an array of strings"));
  std::vector<std::string> out;
  for (const auto& p : v) {
    if (!p.is_string()) return std::unexpected(arg_error_text(call, "paths", "expected an array of strings"));
    out.push_back(p.get<std::string>());
  }
  return out;
}

// Maps a folder name to a path without creating the folder or checking that it exists. The result
// is empty both for an unknown name and for a folder that the system does not define; the caller
// reports the two alike.
std::optional<std::string> known_folder(const App::Impl& app, std::string_view name) {
  auto special = [](GUserDirectory d) -> std::optional<std::string> {
    // GLib owns this string and returns null when the user has no such folder, so it is copied and
    // not freed.
    const char* p = g_get_user_special_dir(d);
    if (!p) return std::nullopt;
    return std::string(p);
  };
  const std::string& id = app.context.config.identifier;
  if (name == "home") return std::string(g_get_home_dir());
  if (name == "cache") return std::string(g_get_user_cache_dir());
  if (name == "config") return std::string(g_get_user_config_dir());
  if (name == "data" || name == "local_data") return std::string(g_get_user_data_dir());
  if (name == "runtime") return g_get_user_runtime_dir() ? std::optional<std::string>(g_get_user_runtime_dir()) : std::nullopt;
  if (name == "temp") return std::string(g_get_tmp_dir());
  if (name == "app_cache") return (fs::path(g_get_user_cache_dir()) / id).string();
  if (name == "app_config") return (fs::path(g_get_user_config_dir()) / id).string();
  if (name == "app_data" || name == "app_local_data") return (fs::path(g_get_user_data_dir()) / id).string();
  if (name == "app_log") return (fs::path(g_get_user_data_dir()) / id / "logs").string();
  if (name == "desktop") return special(G_USER_DIRECTORY_DESKTOP);
  if (name == "document") return special(G_USER_DIRECTORY_DOCUMENTS);
  if (name == "download") return special(G_USER_DIRECTORY_DOWNLOAD);
  if (name == "audio") return special(G_USER_DIRECTORY_MUSIC);
  if (name == "picture") return special(G_USER_DIRECTORY_PICTURES);
  if (name == "public") return special(G_USER_DIRECTORY_PUBLIC_SHARE);
  if (name == "template") return special(G_USER_DIRECTORY_TEMPLATES);
  if (name == "video") return special(G_USER_DIRECTORY_VIDEOS);
  if (name == "font") return (fs::path(g_get_user_data_dir()) / "fonts").string();
  if (name == "executable") return (fs::path(g_get_home_dir()) / ".local" / "bin").string();
  if (name == "resource") {
    std::error_code ec;
    // The link names the running executable, and its folder serves as the resource folder. With
    // `ec` a failed read gives an empty result and does not throw.
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return exe.parent_path().string();
  }
  return std::nullopt;
}

}  // namespace

Component app_component() {
  Component c;
  c["get_version"] = [](App::Impl& app, Invoke& call) { answer(call, version_text(app.context.product.version)); };
  c["get_name"] = [](App::Impl& app, Invoke& call) { answer(call, app.context.product.name); };
  c["get_framework_version"] = [](App::Impl&, Invoke& call) { answer(call, kFrameworkVersion); };
  c["get_identifier"] = [](App::Impl& app, Invoke& call) { answer(call, app.context.config.identifier); };
  c["get_bundle_type"] = [](App::Impl&, Invoke& call) {
    // A variable that is set but empty counts as absent, and the answer is then null.
    const char* appimage = std::getenv("APPIMAGE");
    answer(call, appimage && *appimage ? nlohmann::json("appimage") : nlohmann::json(nullptr));
  };
  // Application events (such as a mobile back button) do not occur on this platform: the
  // listener is taken and never called.
  c["add_listener"] = [](App::Impl&, Invoke& call) {
    // The name is checked although nothing is stored, so a bad name fails here just as it does in
    // event_component.
    auto name = event_name(call);
    if (failed(call, name)) return;
    answer(call, nullptr);
  };
  c["remove_listener"] = [](App::Impl&, Invoke& call) {
    auto name = event_name(call);
    if (failed(call, name)) return;
    answer(call, nullptr);
  };
  c["supports_multiple_windows"] = [](App::Impl&, Invoke& call) { answer(call, true); };
  return c;
}

Component event_component() {
  Component c;
  // The page chooses the id itself, as `handler`, and gets the same number back; `unsubscribe`
  // expects it as `eventId`.
  c["subscribe"] = [](App::Impl& app, Invoke& call) {
    auto name = event_name(call);
    if (failed(call, name)) return;
    auto id = required_u64(call, "handler");
    if (failed(call, id)) return;
    if (auto* rec = app.find(call.window.label())) {
      // At the limit an id that is already present may still subscribe, because that replaces its
      // entry and does not grow the map: with 1024 entries a known id passes and a new one is
      // refused.
      if (rec->event_listeners.size() >= kMaxListeners && !rec->event_listeners.contains(*id)) {
        call.reply.err("too many event listeners: a page may have " + std::to_string(kMaxListeners));
        return;
      }
      // One id holds one event, so subscribing it again under another name moves it there.
      rec->event_listeners[*id] = *name;
    }
    answer(call, *id);
  };
  c["unsubscribe"] = [](App::Impl& app, Invoke& call) {
    auto name = event_name(call);
    if (failed(call, name)) return;
    auto id = required_u64(call, "eventId");
    if (failed(call, id)) return;
    if (auto* rec = app.find(call.window.label())) {
      auto it = rec->event_listeners.find(*id);
      // Both id and name must match. A mismatch leaves the listener in place and is still answered
      // with null, so a repeated call does no harm.
      if (it != rec->event_listeners.end() && it->second == *name) rec->event_listeners.erase(it);
    }
    answer(call, nullptr);
  };
  c["broadcast"] = [](App::Impl& app, Invoke& call) {
    auto name = page_event_name(app, call);
    if (failed(call, name)) return;
    emit_from_page(app, call, nullptr, *name);
  };
  c["send_to"] = [](App::Impl& app, Invoke& call) {
    auto name = page_event_name(app, call);
    if (failed(call, name)) return;
    // The target is either the label itself or an object with a string `label`; other members of
    // the object are ignored.
    auto target = arg_json(call, "target");
    std::string label;
    if (target.is_string()) label = target.get<std::string>();
    else if (target.is_object() && target.contains("label") && target["label"].is_string())
      label = target["label"].get<std::string>();
    else {
      call.reply.err(arg_error_text(call, "target", "expected a webview label"));
      return;
    }
    // An unknown label is answered with null, the same as a window of another origin or one
    // without listeners, so the reply does not tell the page whether the event arrived.
    if (auto* rec = app.find(label)) emit_from_page(app, call, rec, *name);
    else answer(call, nullptr);
  };
  return c;
}

Component path_component() {
  Component c;
  c["known_folder"] = [](App::Impl& app, Invoke& call) {
    auto name = arg_text(call, "folder");
    if (failed(call, name)) return;
    auto sub = arg_opt_text(call, "path");
    if (failed(call, sub)) return;
    auto dir = known_folder(app, *name);
    if (!dir) {
      call.reply.err("unknown path: no folder `" + *name + "` on this system");
      return;
    }
    fs::path p(*dir);
    // The empty sub-path is skipped because appending it would add a trailing separator to the
    // folder.
    if (*sub && !(*sub)->empty()) p /= **sub;
    answer(call, p.lexically_normal().string());
  };
  c["resolve_path"] = [](App::Impl&, Invoke& call) {
    auto paths = arg_paths(call);
    if (failed(call, paths)) return;
    std::error_code ec;
    // If the working directory cannot be read, `p` is empty and the parts alone form the path. An
    // absolute part discards what came before it: "/a", "b", "/c", "../d" go through "/a/b" and
    // "/c" to "/c/../d", answered as "/d".
    fs::path p = fs::current_path(ec);
    for (const auto& part : *paths) p /= part;
    answer(call, p.lexically_normal().string());
  };
  c["normalize_path"] = [](App::Impl&, Invoke& call) {
    auto path = arg_text(call, "path");
    if (failed(call, path)) return;
    // Purely textual: ".." is folded without looking at symbolic links. Normalizing can leave a
    // trailing slash, as "a/b/.." becomes "a/", which the next line trims to "a"; the size test
    // keeps the root "/" whole. Only an empty input stays empty, and it is answered as ".".
    std::string out = fs::path(*path).lexically_normal().string();
    if (out.size() > 1 && out.back() == '/') out.pop_back();
    answer(call, out.empty() ? std::string(".") : out);
  };
  c["join_paths"] = [](App::Impl&, Invoke& call) {
    auto paths = arg_paths(call);
    if (failed(call, paths)) return;
    fs::path p;
    for (const auto& part : *paths) p /= part;
    std::string out = p.lexically_normal().string();
    // An empty list, or one of empty strings only, leaves `out` empty and is answered as ".".
    answer(call, out.empty() ? std::string(".") : out);
  };
  c["parent_folder"] = [](App::Impl&, Invoke& call) {
    auto path = arg_text(call, "path");
    if (failed(call, path)) return;
    fs::path p(*path);
    // The root has no relative part, and its parent_path would be the root itself; a bare name
    // such as "file" has no parent part. Both are refused, while "/a" gives "/" and "a/b" gives
    // "a".
    if (!p.has_relative_path() || !p.has_parent_path()) {
      call.reply.err("path has no parent folder");
      return;
    }
    answer(call, p.parent_path().string());
  };
  c["extension_of"] = [](App::Impl&, Invoke& call) {
    auto path = arg_text(call, "path");
    if (failed(call, path)) return;
    auto ext = fs::path(*path).extension().string();
    // The extension comes with its dot, so a size below 2 covers both none at all (".profile") and
    // a lone dot ("a."). "a.tar.gz" gives "gz".
    if (ext.size() < 2) {
      call.reply.err("path has no extension");
      return;
    }
    answer(call, ext.substr(1));
  };
  c["base_name"] = [](App::Impl&, Invoke& call) {
    auto path = arg_text(call, "path");
    if (failed(call, path)) return;
    auto ext = arg_opt_text(call, "ext");
    if (failed(call, ext)) return;
    std::string name = fs::path(*path).filename().string();
    // A path that ends in a slash, such as "/a/b/", has an empty filename and is refused here.
    if (name.empty()) {
      call.reply.err("path has no base name");
      return;
    }
    // `ext` is cut as a plain suffix, dot included if given: "note.txt" becomes "note" with ".txt"
    // but "note." with "txt". The strict size test keeps a name that equals the suffix from
    // becoming empty.
    if (*ext && name.size() > (*ext)->size() && name.ends_with(**ext)) name.resize(name.size() - (*ext)->size());
    answer(call, name);
  };
  c["is_absolute_path"] = [](App::Impl&, Invoke& call) {
    auto path = arg_text(call, "path");
    if (failed(call, path)) return;
    answer(call, fs::path(*path).is_absolute());
  };
  return c;
}

Component resources_component() {
  Component c;
  c["close_handle"] = [](App::Impl& app, Invoke& call) {
    auto rid = required_u64(call, "rid");
    if (failed(call, rid)) return;
    auto rec = caller_window(app, call);
    if (failed(call, rec)) return;
    close_resource(**rec, *rid);  // of the calling document only
    answer(call, nullptr);
  };
  return c;
}

// The keys are the component part of "@component/command", so renaming one changes what pages must
// call.
void register_components(App::Impl& app) {
  // No tray: the framework has none on this platform, so its commands find no component.
  app.components["app"] = app_component();
  app.components["event"] = event_component();
  app.components["path"] = path_component();
  app.components["resources"] = resources_component();
  app.components["image"] = image_component();
  app.components["menu"] = menu_component();
  app.components["window"] = window_component();
  app.components["webview"] = webview_component();
}

}  // namespace weft::detail
