// Windows with their webviews, the invoke bridge of each webview, and the Window calls.
#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <tuple>

#include "internal.h"

namespace weft {
namespace detail {
namespace {

bool valid_label(std::string_view label) {
  if (label.empty()) return false;
  for (char c : label) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void notify(WebviewRecord& rec, WindowEvent event) {
  auto listeners = rec.listeners;  // a listener may add listeners
  for (auto& fn : listeners) fn(event);
}

void release_unanswered(WebviewRecord& rec) {
  for (auto* reply : rec.unanswered) webkit_script_message_reply_unref(reply);
  rec.unanswered.clear();
}

// The base64 text of kMaxArgBytes bytes.
constexpr std::size_t kMaxArgBase64 = (kMaxArgBytes + 2) / 3 * 4;

// Which of the message's texts are longer than their bounds, asked by their lengths in UTF-16
// units (a text has at least as many UTF-8 bytes, and at most three times as many) so that a
// long text is not copied out of the page's value to find out. One call into the message's
// context measures them all: each question through the JSC API on its own costs as much as
// the rest of a small call's reading.
enum Long : int { kLongKey = 1, kLongName = 2, kLongArgs = 4, kLongBytes = 8 };
int long_texts(JSCValue* message, std::size_t key_size) {
  // The messages of all webviews come in one or a few contexts, which live as long as the app.
  static std::unordered_map<JSCContext*, JSCValue*> measures;
  JSCContext* context = jsc_value_get_context(message);
  JSCValue*& measure = measures[context];
  if (!measure) {
    g_object_ref(context);
    auto bound = [](std::size_t n) { return std::to_string(n); };
    std::string code = "(function (m) { const over = (v, n) => typeof v === 'string' && v.length > n; "
                       "return (over(m.k, " + bound(key_size) + ") ? 1 : 0) | (over(m.c, " + bound(kMaxCommandName) +
                       ") ? 2 : 0) | (over(m.a, " + bound(kMaxArgBytes) + ") ? 4 : 0) | (over(m.b, " +
                       bound(kMaxArgBase64) + ") ? 8 : 0); })";
    measure = jsc_context_evaluate(context, code.c_str(), -1);
  }
  JSCValue* got = jsc_value_function_call(measure, JSC_TYPE_VALUE, message, G_TYPE_NONE);
  // Anything but a number here means the measure failed: every text counts as long.
  int flags = got && jsc_value_is_number(got) ? jsc_value_to_int32(got) : kLongKey | kLongName | kLongArgs | kLongBytes;
  if (got) g_object_unref(got);
  return flags;
}

// A string property of the message, taken unless its length was found too long or its UTF-8
// text is longer than `max_bytes`.
enum class Property { Missing, TooLong };
std::expected<std::string, Property> string_property(JSCValue* object, const char* name, bool too_long,
                                                     std::size_t max_bytes) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  if (!v || !jsc_value_is_string(v)) {
    if (v) g_object_unref(v);
    return std::unexpected(Property::Missing);
  }
  std::expected<std::string, Property> out = std::unexpected(Property::TooLong);
  if (!too_long) {
    GBytes* bytes = jsc_value_to_string_as_bytes(v);
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    if (size <= max_bytes) out = std::string(data ? data : "", size);
    g_bytes_unref(bytes);
  }
  g_object_unref(v);
  return out;
}

// Calls without this start's invoke key held unanswered per document; past that they are let go
// at once (the page's promise then settles empty), so a flood of them costs no memory.
constexpr std::size_t kHeldUnanswered = 16;

std::string too_long_text(std::string_view command) {
  return "invalid args for command `" + std::string(command) + "`: longer than " +
         std::to_string(kMaxArgBytes >> 20) + " MiB";
}

std::string in_flight_text(std::string_view command) {
  return "invalid args for command `" + std::string(command) + "`: the page's calls in flight hold more than " +
         std::to_string(kMaxInFlightBytes >> 20) + " MiB";
}

// The refusal of a name past kMaxCommandName: no grant has one, and it is not echoed.
std::string long_name_text() {
  return "Command name longer than " + std::to_string(kMaxCommandName) + " bytes not allowed by ACL";
}

// The payload: bytes when the page passed an ArrayBuffer or a typed array (they cross as
// base64, "b"), else the JSON text that the page API made ("a"). Both are measured before
// they are copied. The bytes are counted to the call (`channel`) before they are decoded or
// parsed; a call that would take its webview past kMaxInFlightBytes is refused there.
std::expected<Payload, std::string> read_payload(JSCValue* message, std::string_view command, int long_flags,
                                                 Reply::Channel& channel) {
  // Asked first without taking the value: most calls carry JSON text.
  if (jsc_value_object_has_property(message, "b")) {
    auto b64 = string_property(message, "b", long_flags & kLongBytes, kMaxArgBase64);
    if (!b64 && b64.error() == Property::TooLong) return std::unexpected(too_long_text(command));
    if (b64) {
      if (!channel.charge(b64->size() / 4 * 3)) return std::unexpected(in_flight_text(command));
      gsize size = 0;
      guchar* data = g_base64_decode(b64->c_str(), &size);
      if (size > kMaxArgBytes) {
        g_free(data);
        return std::unexpected(too_long_text(command));
      }
      Payload bytes{std::vector<std::uint8_t>(data, data + size)};
      g_free(data);
      return bytes;
    }
  }
  // The JSON text is read in place: an upload piece is megabytes.
  JSCValue* text = jsc_value_object_get_property(message, "a");
  if (!text || !jsc_value_is_string(text)) {
    if (text) g_object_unref(text);
    return Payload{nlohmann::json(nullptr)};
  }
  if (long_flags & kLongArgs) {
    g_object_unref(text);
    return std::unexpected(too_long_text(command));
  }
  GBytes* bytes = jsc_value_to_string_as_bytes(text);
  g_object_unref(text);
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  if (size > kMaxArgBytes) {
    g_bytes_unref(bytes);
    return std::unexpected(too_long_text(command));
  }
  if (!channel.charge(size)) {
    g_bytes_unref(bytes);
    return std::unexpected(in_flight_text(command));
  }
  auto json = parse_page_args(command, std::string_view(data ? data : "", size));
  g_bytes_unref(bytes);
  if (!json) return std::unexpected(json.error());
  return Payload{std::move(*json)};
}

Url blank_page() {
  Url blank;
  blank.scheme = "about";
  blank.path = "blank";
  blank.opaque_path = true;
  return blank;
}

CallSource call_source(const WebviewRecord& rec) {
  CallSource source;
  source.window_label = rec.label;
  source.webview_label = rec.label;
  if (rec.committed && rec.committed->scheme == kScheme && rec.committed->host == kLocalHost) {
    source.local = true;
  } else if (rec.committed) {
    source.address = *rec.committed;
  } else {
    source.address = blank_page();
  }
  return source;
}

void hand_on(App::Impl& app, const CallDecision& decision, Invoke& call) {
  if (decision.verdict == CallVerdict::Component) {
    auto component = app.components.find(decision.component);
    if (component == app.components.end()) {
      call.reply.err(plugin_not_found_text(decision.component));
      return;
    }
    auto command = component->second.find(decision.command);
    if (command == component->second.end()) {
      call.reply.err(command_not_found_text(decision.command));
      return;
    }
    command->second(app, call);
    return;
  }
  if (!app.handler || !app.handler(call)) call.reply.err(command_not_found_text(decision.command));
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto& rec = *static_cast<WebviewRecord*>(data);
  auto& app = *rec.app;
  // Every part of the message that is read is measured first: a key longer than this start's
  // is no key, a name past kMaxCommandName is refused without being copied.
  std::optional<std::string> key, command;
  bool long_name = false;
  int long_flags = 0;
  if (jsc_value_is_object(message)) {
    long_flags = long_texts(message, app.invoke_key.size());
    if (auto k = string_property(message, "k", long_flags & kLongKey, app.invoke_key.size())) key = std::move(*k);
    auto c = string_property(message, "c", long_flags & kLongName, kMaxCommandName);
    if (c) command = std::move(*c);
    long_name = !c && c.error() == Property::TooLong;
  }
  CallDecision decision;
  {
    std::lock_guard lock(app.acl_lock);
    decision = admit_page_call(app.context.acl, app.invoke_key, key, command.value_or(""), call_source(rec));
  }
  if (decision.verdict == CallVerdict::Drop) {
    // Holding the reply keeps WebKit from answering for us; only a few are held.
    if (rec.unanswered.size() < kHeldUnanswered) rec.unanswered.push_back(webkit_script_message_reply_ref(reply));
    return TRUE;
  }
  auto channel = std::make_shared<Reply::Channel>();
  channel->reply = webkit_script_message_reply_ref(reply);
  channel->js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
  channel->in_flight = rec.in_flight;
  Reply answer(channel);
  if (long_name) {
    answer.err(long_name_text());
    return TRUE;
  }
  if (decision.verdict == CallVerdict::Refuse) {
    answer.err(decision.refusal);
    return TRUE;
  }
  if (!channel->charge(kInFlightCallCost)) {
    answer.err(in_flight_text(command.value_or("")));
    return TRUE;
  }
  auto payload = read_payload(message, command.value_or(""), long_flags, *channel);
  if (!payload) {
    answer.err(payload.error());
    return TRUE;
  }
  Invoke call{command.value_or(""), std::move(*payload), Window(&app.app, rec.label), answer,
              rec.committed ? *rec.committed : blank_page()};
  try {
    hand_on(app, decision, call);
  } catch (const std::exception& e) {
    call.reply.err(e.what());
  }
  return TRUE;
}

void set_committed(WebviewRecord& rec) {
  const char* uri = webkit_web_view_get_uri(rec.webview);
  rec.committed.reset();
  if (uri)
    if (auto url = parse_url(uri)) rec.committed = std::move(*url);
}

// Takes the webview's address when it is the committed document's own, moved by a
// same-document navigation (fragment, history.pushState): those never change the origin.
void follow_same_document(WebviewRecord& rec) {
  if (rec.provisional || !rec.committed) return;
  const char* uri = webkit_web_view_get_uri(rec.webview);
  if (!uri) return;
  auto url = parse_url(uri);
  if (url && url->scheme == rec.committed->scheme && url->host == rec.committed->host &&
      url->port == rec.committed->port)
    rec.committed = std::move(*url);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto& rec = *static_cast<WebviewRecord*>(data);
  switch (event) {
    case WEBKIT_LOAD_STARTED:
    case WEBKIT_LOAD_REDIRECTED:
      rec.provisional = true;
      break;
    case WEBKIT_LOAD_COMMITTED:
      rec.provisional = false;
      set_committed(rec);
      // A new document: the old one's listeners, held calls, menus and resources are gone with it.
      rec.event_listeners.clear();
      release_unanswered(rec);
      end_document(rec);
      break;
    case WEBKIT_LOAD_FINISHED:
      rec.provisional = false;
      follow_same_document(rec);
      break;
  }
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent event, gchar*, GError*, gpointer data) {
  auto& rec = *static_cast<WebviewRecord*>(data);
  if (event != WEBKIT_LOAD_COMMITTED) rec.provisional = false;
  return FALSE;
}

// A load that is asked for changes the address before its start is reported, so an address
// change while loading is not taken here (the end of the load looks again).
void on_uri_changed(GObject*, GParamSpec*, gpointer data) {
  auto& rec = *static_cast<WebviewRecord*>(data);
  if (webkit_web_view_is_loading(rec.webview)) return;
  follow_same_document(rec);
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto& rec = *static_cast<WebviewRecord*>(data);
  rec.focused = true;
  notify(rec, WindowEvent::FocusGained);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto& rec = *static_cast<WebviewRecord*>(data);
  rec.focused = false;
  notify(rec, WindowEvent::FocusLost);
  return FALSE;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto& rec = *static_cast<WebviewRecord*>(data);
  bool moved = event->x != rec.x || event->y != rec.y;
  bool resized = event->width != rec.width || event->height != rec.height;
  rec.x = event->x;
  rec.y = event->y;
  rec.width = event->width;
  rec.height = event->height;
  if (rec.asked_size == std::pair(event->width, event->height)) rec.asked_size.reset();
  if (moved) notify(rec, WindowEvent::Moved);
  if (resized) notify(rec, WindowEvent::Resized);
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto& rec = *static_cast<WebviewRecord*>(data);
  rec.fullscreen = event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
  rec.maximized = event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
  rec.minimized = event->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
  rec.above = event->new_window_state & GDK_WINDOW_STATE_ABOVE;
  return FALSE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  notify(*static_cast<WebviewRecord*>(data), WindowEvent::CloseRequested);
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* rec = static_cast<WebviewRecord*>(data);
  auto& app = *rec->app;
  {
    std::lock_guard lock(app.labels_lock);
    app.labels.erase(rec->label);
  }
  notify(*rec, WindowEvent::Destroyed);
  release_unanswered(*rec);
  end_document(*rec);
  g_signal_handlers_disconnect_by_data(rec->content, rec);
  g_signal_handlers_disconnect_by_data(rec->webview, rec);
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_inspector(rec->webview), rec);
  g_signal_handlers_disconnect_by_data(rec->window, rec);
  g_object_unref(rec->content);
  std::string label = rec->label;
  app.windows.erase(label);  // frees rec
  if (app.windows.empty() && !app.quitting) {
    app.quitting = true;
    gtk_main_quit();
  }
}

void add_script(WebKitUserContentManager* content, const std::string& source) {
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

void set_icon(GtkWindow* window, const WindowIcon& icon) {
  if (!icon.rgba || icon.width == 0 || icon.height == 0) return;
  GBytes* bytes = g_bytes_new(icon.rgba, static_cast<gsize>(icon.width) * icon.height * 4);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                static_cast<int>(icon.height), static_cast<int>(icon.width) * 4);
  g_bytes_unref(bytes);
  gtk_window_set_icon(window, pixbuf);
  g_object_unref(pixbuf);
}

std::expected<Window, std::string> create_on_main(App::Impl& app, WindowSettings s) {
  if (!valid_label(s.label))
    return std::unexpected("invalid window label `" + s.label + "`: use letters, digits, '-', '/', ':' and '_'");
  if (app.find(s.label)) return std::unexpected("a window with the label `" + s.label + "` already exists");
  if (!app.web_context) return std::unexpected(loop_gone_text());

  auto rec = std::make_unique<WebviewRecord>();
  rec->app = &app;
  rec->label = s.label;

  rec->content = webkit_user_content_manager_new();
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(rec->content, kMessageHandler, nullptr)) {
    g_object_unref(rec->content);
    return std::unexpected(std::string("cannot register the invoke handler"));
  }
  std::vector<std::string> api = app.context.page_api_scripts;
  if (api.empty() && app.context.config.with_global_api) api.push_back(page_api_script());
  for (const auto& script : api) add_script(rec->content, fill_invoke_key(script, app.invoke_key));
  if (app.context.config.freeze_prototype)
    add_script(rec->content, "Object.freeze(Object.prototype);Object.freeze(Array.prototype);");
  for (const auto& script : s.init_scripts) add_script(rec->content, script);

  rec->webview = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.web_context,
                                              "user-content-manager", rec->content, nullptr));
  rec->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(rec->window);
  gtk_window_set_title(window, s.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(std::lround(s.width)), static_cast<int>(std::lround(s.height)));
  if (s.min_width || s.min_height) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(std::lround(s.min_width.value_or(0)));
    hints.min_height = static_cast<int>(std::lround(s.min_height.value_or(0)));
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    rec->min_width = hints.min_width;
    rec->min_height = hints.min_height;
  }
  gtk_window_set_decorated(window, s.decorated);
  set_icon(window, s.icon.value_or(app.context.default_icon));
  if (!s.focused) gtk_window_set_focus_on_map(window, FALSE);

  rec->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_end(GTK_BOX(rec->box), GTK_WIDGET(rec->webview), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(rec->window), rec->box);

  auto* r = rec.get();
  g_signal_connect(rec->content, "script-message-with-reply-received::weft", G_CALLBACK(on_script_message), r);
  g_signal_connect(rec->webview, "load-changed", G_CALLBACK(on_load_changed), r);
  g_signal_connect(rec->webview, "load-failed", G_CALLBACK(on_load_failed), r);
  g_signal_connect(rec->webview, "notify::uri", G_CALLBACK(on_uri_changed), r);
  g_signal_connect(rec->window, "focus-in-event", G_CALLBACK(on_focus_in), r);
  g_signal_connect(rec->window, "focus-out-event", G_CALLBACK(on_focus_out), r);
  g_signal_connect(rec->window, "configure-event", G_CALLBACK(on_configure), r);
  g_signal_connect(rec->window, "window-state-event", G_CALLBACK(on_window_state), r);
  g_signal_connect(rec->window, "delete-event", G_CALLBACK(on_delete), r);
  g_signal_connect(rec->window, "destroy", G_CALLBACK(on_destroy), r);

  app.windows.emplace(s.label, std::move(rec));
  {
    std::lock_guard lock(app.labels_lock);
    app.labels.insert(s.label);
  }

  if (s.maximized) gtk_window_maximize(window);
  gtk_widget_show_all(r->box);
  if (s.visible) gtk_widget_show(r->window);

  std::string first;
  if (auto* page = std::get_if<ExternalPage>(&s.page)) first = page->url.href();
  else {
    std::string key = std::get<AppPage>(s.page).asset_key;
    if (key.empty() || key.front() != '/') key.insert(key.begin(), '/');
    first = std::string(kScheme) + "://" + kLocalHost + key;
  }
  webkit_web_view_load_uri(r->webview, first.c_str());
  return Window(&app.app, s.label);
}

}  // namespace

Window::Result on_window(App& app, const std::string& label, std::function<void(WebviewRecord&)> fn) {
  auto* impl = app.impl();
  if (on_main_thread()) {
    auto* rec = impl->find(label);
    if (!rec) return std::unexpected(window_gone_text(label));
    fn(*rec);
    return {};
  }
  if (!impl->label_live(label)) return std::unexpected(window_gone_text(label));
  if (!post_to_main([impl, label, fn = std::move(fn)] {
        if (auto* rec = impl->find(label)) fn(*rec);
      }))
    return std::unexpected(loop_gone_text());
  return {};
}

}  // namespace detail

std::expected<Window, std::string> App::create_window(WindowSettings settings) {
  auto* impl = impl_;
  auto made = run_on_main([impl, s = std::move(settings)]() mutable { return detail::create_on_main(*impl, std::move(s)); });
  if (!made) return std::unexpected(detail::loop_gone_text());
  return std::move(*made);
}

namespace {
using detail::WebviewRecord;
GtkWindow* gtk(WebviewRecord& rec) { return GTK_WINDOW(rec.window); }
}  // namespace

Window::Result Window::show() const {
  return detail::on_window(*app_, label_, [](WebviewRecord& rec) { gtk_widget_show(rec.window); });
}
Window::Result Window::focus() const {
  return detail::on_window(*app_, label_, [](WebviewRecord& rec) { gtk_window_present(gtk(rec)); });
}
namespace {
// One close of one window: done after the page's round trip, or by the fallback timer.
struct PendingClose {
  App::Impl* app;
  std::string label;
  GtkWidget* window;  // a reference: no later window can take its address meanwhile
  guint timer = 0;
  bool closed = false;
};

void close_once(PendingClose& pending) {
  if (pending.closed) return;
  pending.closed = true;
  auto* rec = pending.app->find(pending.label);
  if (rec && rec->window == pending.window) gtk_window_close(GTK_WINDOW(pending.window));
}
}  // namespace

Window::Result Window::close() const {
  // The window closes once a script has run in its page: answers already sent to the page are
  // taken in before it goes, so a page that closes its own window still gets its answer. A page
  // that does not answer (busy) holds the close back for 2 s at most.
  return detail::on_window(*app_, label_, [](WebviewRecord& rec) {
    auto* pending = new PendingClose{rec.app, rec.label, GTK_WIDGET(g_object_ref(rec.window))};
    pending->timer = g_timeout_add(2000, [](gpointer data) {
      auto* p = static_cast<PendingClose*>(data);
      p->timer = 0;
      close_once(*p);
      return G_SOURCE_REMOVE;
    }, pending);
    // WebKit calls back once, also with an error when the page or its process goes first.
    webkit_web_view_evaluate_javascript(
        rec.webview, "0", 1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<PendingClose> p(static_cast<PendingClose*>(data));
          GError* error = nullptr;
          if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error))
            g_object_unref(value);
          if (error) g_error_free(error);
          if (p->timer) g_source_remove(p->timer);
          close_once(*p);
          g_object_unref(p->window);
        },
        pending);
  });
}
Window::Result Window::set_fullscreen(bool on) const {
  return detail::on_window(*app_, label_, [on](WebviewRecord& rec) {
    if (on) gtk_window_fullscreen(gtk(rec));
    else gtk_window_unfullscreen(gtk(rec));
  });
}
Window::Result Window::maximize() const {
  return detail::on_window(*app_, label_, [](WebviewRecord& rec) { gtk_window_maximize(gtk(rec)); });
}
Window::Result Window::unmaximize() const {
  return detail::on_window(*app_, label_, [](WebviewRecord& rec) { gtk_window_unmaximize(gtk(rec)); });
}
Window::Result Window::set_decorations(bool on) const {
  return detail::on_window(*app_, label_, [on](WebviewRecord& rec) { gtk_window_set_decorated(gtk(rec), on); });
}
Window::Result Window::set_inner_size(double width, double height) const {
  if (!std::isfinite(width) || !std::isfinite(height) || width < 1 || height < 1)
    return std::unexpected(std::string("invalid window size"));
  return detail::on_window(*app_, label_, [width, height](WebviewRecord& rec) {
    const int w = static_cast<int>(std::lround(width)), h = static_cast<int>(std::lround(height));
    gtk_window_resize(gtk(rec), w, h);
    rec.asked_size = std::pair(std::max(w, rec.min_width), std::max(h, rec.min_height));
  });
}
Window::Result Window::center() const {
  return detail::on_window(*app_, label_, [](WebviewRecord& rec) {
    GdkDisplay* display = gtk_widget_get_display(rec.window);
    GdkWindow* native = gtk_widget_get_window(rec.window);
    GdkMonitor* monitor = native ? gdk_display_get_monitor_at_window(display, native) : gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    int w = 0, h = 0;
    if (rec.asked_size) std::tie(w, h) = *rec.asked_size;
    else gtk_window_get_size(gtk(rec), &w, &h);
    // Larger than the work area: its corner, not off the monitor.
    gtk_window_move(gtk(rec), area.x + std::max(0, (area.width - w) / 2), area.y + std::max(0, (area.height - h) / 2));
  });
}

std::expected<Url, std::string> Window::url() const {
  auto* impl = app_->impl();
  auto answer = run_on_main([impl, label = label_]() -> std::expected<Url, std::string> {
    auto* rec = impl->find(label);
    if (!rec) return std::unexpected(detail::window_gone_text(label));
    if (!rec->committed) return std::unexpected("window `" + label + "` shows no page yet");
    return *rec->committed;
  });
  if (!answer) return std::unexpected(detail::loop_gone_text());
  return std::move(*answer);
}

Window::Result Window::navigate(const Url& url) const {
  return detail::on_window(*app_, label_, [href = url.href()](WebviewRecord& rec) {
    webkit_web_view_load_uri(rec.webview, href.c_str());
  });
}

Window::Result Window::clear_browsing_data(std::function<void()> done) const {
  return detail::on_window(*app_, label_, [done = std::move(done)](WebviewRecord& rec) mutable {
    auto* pending = new std::function<void()>(std::move(done));
    webkit_website_data_manager_clear(
        rec.app->data_manager, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(data));
          GError* error = nullptr;
          webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &error);
          if (error) g_error_free(error);
          if (*fn) (*fn)();
        },
        pending);
  });
}

Window::Result Window::with_webview(std::function<void(WebKitWebView*)> fn) const {
  return detail::on_window(*app_, label_, [fn = std::move(fn)](WebviewRecord& rec) { fn(rec.webview); });
}

Window::Result Window::on_event(std::function<void(WindowEvent)> listener) const {
  return detail::on_window(*app_, label_,
                           [listener = std::move(listener)](WebviewRecord& rec) { rec.listeners.push_back(listener); });
}

}  // namespace weft
