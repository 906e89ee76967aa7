// The application: event loop, shared browsing-data store, own scheme, state and events.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "downloads.h"
#include "internal.h"
#include "weft/fatal.h"

extern const unsigned char weft_page_api_js[];
extern const std::size_t weft_page_api_js_size;

namespace weft {

const std::string& page_api_script() {
  static const std::string script(reinterpret_cast<const char*>(weft_page_api_js), weft_page_api_js_size);
  return script;
}

namespace detail {

std::string make_invoke_key() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      fatal(std::string("cannot read the system's random source: ") + std::strerror(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) {
    key.push_back(hex[b >> 4]);
    key.push_back(hex[b & 15]);
  }
  return key;
}

std::string fill_invoke_key(std::string script, const std::string& key) {
  static constexpr std::string_view marker = "@WEFT_INVOKE_KEY@";
  for (auto at = script.find(marker); at != std::string::npos; at = script.find(marker, at + key.size()))
    script.replace(at, marker.size(), key);
  return script;
}

std::string loop_gone_text() { return "the event loop is not running"; }
std::string window_gone_text(std::string_view label) { return "window `" + std::string(label) + "` not found"; }

void deliver_event_text(App::Impl& app, WebviewRecord* only, std::string_view event, std::string_view payload_text) {
  // The payload goes in as written, so a payload whose key order matters keeps it.
  const std::string head = nlohmann::json(event).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto send = [&](WebviewRecord& rec) {
    for (const auto& [id, name] : rec.event_listeners) {
      if (name != event) continue;
      const std::string ids = std::to_string(id);
      std::string script = "window.__WEFT__&&window.__WEFT__.event.__deliver(" + ids + ",{\"event\":" + head +
                           ",\"id\":" + ids + ",\"payload\":" + std::string(payload_text) + "})";
      webkit_web_view_evaluate_javascript(rec.webview, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    }
  };
  if (only) {
    send(*only);
    return;
  }
  for (auto& [label, rec] : app.windows) send(*rec);
}

void deliver_event(App::Impl& app, WebviewRecord* only, std::string_view event, const nlohmann::json& payload) {
  deliver_event_text(app, only, event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace detail

// ---- replies ----

bool Reply::Channel::charge(std::size_t bytes) {
  std::size_t held = in_flight->bytes.load();
  do {
    if (bytes > kMaxInFlightBytes - std::min(held, kMaxInFlightBytes)) return false;
  } while (!in_flight->bytes.compare_exchange_weak(held, held + bytes));
  charged += bytes;
  return true;
}

void Reply::Channel::give_back() {
  if (in_flight && charged) in_flight->bytes.fetch_sub(charged);
  charged = 0;
}

Reply::Channel::~Channel() {
    if (!answered.load()) give_back();
    auto* r = reply;
    auto* c = js;
    // Released on the main thread; an unanswered reply then resolves the page's call empty.
    auto release = [r, c] {
      if (r) webkit_script_message_reply_unref(r);
      if (c) g_object_unref(c);
    };
    if (!post_to_main(release)) {
    // The loop is gone: the objects stay; the process is ending.
  }
}

namespace {

void send_reply(const std::shared_ptr<Reply::Channel>& channel, std::string text) {
  if (channel->answered.exchange(true)) return;
  channel->give_back();
  post_to_main([channel, text = std::move(text)] {
    // The text is lent to the bytes, not copied: an answer may be tens of megabytes.
    GBytes* bytes = g_bytes_new_static(text.data(), text.size());
    JSCValue* value = jsc_value_new_string_from_bytes(channel->js, bytes);
    g_bytes_unref(bytes);
    webkit_script_message_reply_return_value(channel->reply, value);
    g_object_unref(value);
  });
}

}  // namespace

void Reply::ok(std::string json_text) {
  json_text.insert(json_text.begin(), 'o');  // in place: no second copy of a long answer
  send_reply(channel_, std::move(json_text));
}
void Reply::err(std::string text) { send_reply(channel_, "e" + text); }
void Reply::ok_bytes(std::span<const std::uint8_t> bytes) {
  // Base64 written straight into the answer's text: a third over the bytes, and no JSON array.
  std::string text(1 + (bytes.size() / 3 + 1) * 4 + 4, '\0');
  text[0] = 'b';
  gint state = 0, save = 0;
  gsize n = g_base64_encode_step(bytes.data(), bytes.size(), FALSE, text.data() + 1, &state, &save);
  n += g_base64_encode_close(FALSE, text.data() + 1 + n, &state, &save);
  text.resize(1 + n);
  send_reply(channel_, std::move(text));
}

// ---- app ----

const AppContext& App::context() const { return impl_->context; }

void App::manage_any(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(impl_->state_lock);
  impl_->state.try_emplace(type, std::move(value));  // the first value of a type stays
}

std::shared_ptr<void> App::state_any(std::type_index type) const {
  std::lock_guard lock(impl_->state_lock);
  auto it = impl_->state.find(type);
  return it == impl_->state.end() ? nullptr : it->second;
}

std::optional<Window> App::find_window(std::string_view label) {
  if (!impl_->label_live(label)) return std::nullopt;
  return Window(&impl_->app, std::string(label));
}

std::expected<void, std::string> App::emit(std::string_view event, const nlohmann::json& payload) {
  return emit_json_text(event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::expected<void, std::string> App::emit_json_text(std::string_view event, std::string payload_text) {
  if (!nlohmann::json::accept(payload_text)) return std::unexpected(std::string("the event payload is not JSON"));
  auto* impl = impl_;
  if (!post_to_main([impl, event = std::string(event), text = std::move(payload_text)] {
        detail::deliver_event_text(*impl, nullptr, event, text);
      }))
    return std::unexpected(detail::loop_gone_text());
  return {};
}

bool App::exit(int code) {
  auto* impl = impl_;
  return post_to_main([impl, code] {
    impl->exit_code = code;
    if (!impl->quitting) {
      impl->quitting = true;
      gtk_main_quit();
    }
  });
}

namespace {

// ---- the own scheme ----

const char* mime_for(std::string_view key) {
  auto ends = [&](std::string_view ext) { return key.size() >= ext.size() && key.substr(key.size() - ext.size()) == ext; };
  if (ends(".html") || ends(".htm")) return "text/html";
  if (ends(".js") || ends(".mjs")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".json")) return "application/json";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".ico")) return "image/x-icon";
  if (ends(".jpg") || ends(".jpeg")) return "image/jpeg";
  if (ends(".wasm")) return "application/wasm";
  if (ends(".woff2")) return "font/woff2";
  if (ends(".txt")) return "text/plain";
  return "application/octet-stream";
}

void finish_scheme(WebKitURISchemeRequest* request, int status, const char* reason, GBytes* body, const char* mime) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(response, status, reason);
  webkit_uri_scheme_response_set_content_type(response, mime);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string key = path && *path ? path : "/";
  if (key == "/") key = "/index.html";
  std::optional<std::vector<std::uint8_t>> asset;
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
  bool our_host = uri && g_uri_get_host(uri) && std::string_view(g_uri_get_host(uri)) == detail::kLocalHost;
  if (uri) g_uri_unref(uri);
  if (our_host) asset = asset_lookup(impl->context.assets, key);
  if (!asset) {
    static constexpr std::string_view text = "not found";
    GBytes* body = g_bytes_new_static(text.data(), text.size());
    finish_scheme(request, 404, "Not Found", body, "text/plain");
    g_bytes_unref(body);
    return;
  }
  auto* owned = new std::vector<std::uint8_t>(std::move(*asset));
  GBytes* body = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                            [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, owned);
  finish_scheme(request, 200, "OK", body, mime_for(key));
  g_bytes_unref(body);
}

// Browsing data (cookies, storage, cache) is the user's alone: the folder is made 0700, and one
// that an older version left open to others is closed. A link is left as found.
void make_private_folder(const std::filesystem::path& dir) {
  std::error_code ignored;
  std::filesystem::create_directories(dir.parent_path(), ignored);
  if (mkdir(dir.c_str(), 0700) == 0 || errno != EEXIST) return;
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st{};
  if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 077)) fchmod(fd, 0700);
  close(fd);
}

// The sandbox opens the folder that holds GStreamer's registry for writing. Without this
// variable the engine takes the registry folder for the file and opens its parent: the user's
// whole cache folder, our own HTTP cache and other programs' caches included. The value is the
// one GStreamer would use by itself. Set before any other thread runs.
void name_gstreamer_registry() {
  namespace fs = std::filesystem;
  if (g_getenv("GST_REGISTRY")) return;
  struct utsname machine{};
  uname(&machine);
  fs::path registry = fs::path(g_get_user_cache_dir()) / "gstreamer-1.0";
  g_mkdir_with_parents(registry.c_str(), 0700);
  std::string file = (registry / ("registry." + std::string(machine.machine) + ".bin")).string();
  g_setenv("GST_REGISTRY", file.c_str(), TRUE);
}

void build_web_context(App::Impl& impl) {
  namespace fs = std::filesystem;
  const std::string& id = impl.context.config.identifier;
  std::string data_dir = (fs::path(g_get_user_data_dir()) / id).string();
  std::string cache_dir = (fs::path(g_get_user_cache_dir()) / id).string();
  make_private_folder(data_dir);
  make_private_folder(cache_dir);
  impl.data_manager = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                                      cache_dir.c_str(), nullptr);
  impl.web_context = webkit_web_context_new_with_website_data_manager(impl.data_manager);
  // Web content runs under bubblewrap: a page that exploits the engine meets an empty file system,
  // not the user's files or session bus. Must be set before the first web process starts.
  webkit_web_context_set_sandbox_enabled(impl.web_context, TRUE);
  WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(impl.data_manager);
  std::string cookie_file = (fs::path(data_dir) / "cookies.sqlite").string();
  webkit_cookie_manager_set_persistent_storage(cookies, cookie_file.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);

  webkit_web_context_register_uri_scheme(impl.web_context, detail::kScheme, on_scheme_request, &impl, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl.web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, detail::kScheme);
  webkit_security_manager_register_uri_scheme_as_local(security, detail::kScheme);
  detail::watch_downloads(impl);
}

}  // namespace

std::expected<int, std::string> run(AppContext context, CommandHandler handler, SetupHook setup) {
  int argc = 0;
  char** argv = nullptr;
  name_gstreamer_registry();
  if (!gtk_init_check(&argc, &argv)) return std::unexpected(std::string("cannot open a display"));

  // Lives until the process ends: worker threads may still reach it.
  auto* impl = new App::Impl;
  impl->context = std::move(context);
  impl->handler = std::move(handler);
  impl->invoke_key = detail::make_invoke_key();
  build_web_context(*impl);
  detail::register_components(*impl);

  attach_main_thread();
  struct Start {
    App::Impl* impl;
    SetupHook setup;
  };
  auto* start = new Start{impl, std::move(setup)};
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto* s = static_cast<Start*>(data);
        if (s->setup) {
          auto done = s->setup(s->impl->app);
          if (!done) fatal("error while running the application: setup failed: " + done.error());
        }
        return G_SOURCE_REMOVE;
      },
      start, [](gpointer data) { delete static_cast<Start*>(data); });

  gtk_main();
  detach_main_thread();
  return impl->exit_code;
}

}  // namespace weft
