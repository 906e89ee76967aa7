// What the framework's sources share; main thread only unless a member says otherwise.
#pragma once
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include "weft/acl.h"
#include "weft/app.h"

namespace weft::detail {

inline constexpr const char* kScheme = "weft";
inline constexpr const char* kLocalHost = "localhost";
inline constexpr const char* kMessageHandler = "weft";

struct Image {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0, height = 0;
};

enum class MenuKind { Menu, Submenu, Item, Check, Separator };
struct MenuNode {
  MenuKind kind = MenuKind::Item;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::string accelerator;
  std::uint64_t icon = 0;               // an image resource
  std::vector<std::uint64_t> children;  // menu and submenu: item resources, in order
};

struct Resource {
  std::shared_ptr<Image> image;
  std::shared_ptr<MenuNode> menu;
};

// What one document (one page load in one webview) has made: no other document sees it, and it
// goes with its document.
struct DocumentResources {
  std::map<std::uint64_t, Resource> table;
  std::size_t image_bytes = 0;   // decoded pixels held
  std::size_t menu_entries = 0;  // menu nodes plus the places they hold in menus
  std::uint64_t menu = 0;        // the menu shown as the window's menu bar
  std::uint64_t app_menu = 0;    // the last one installed as the application's menu
};

// The argument bytes that the admitted and unanswered calls of one webview hold, given back by
// their replies (from any thread).
struct CallsInFlight {
  std::atomic<std::size_t> bytes{0};
};

struct WebviewRecord {
  App::Impl* app = nullptr;
  std::string label;
  GtkWidget* window = nullptr;  // GtkWindow
  GtkWidget* box = nullptr;     // vertical box: optional menu bar, then the webview
  GtkWidget* menu_bar = nullptr;
  WebKitWebView* webview = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::optional<Url> committed;  // the committed top-level address
  bool provisional = false;      // a navigation has started and not committed yet
  // Replies to calls with a wrong or missing key: the first few of a document, held so that
  // nobody answers them; let go once their document is gone.
  std::vector<WebKitScriptMessageReply*> unanswered;
  // Across the webview's documents: a reload leaves the earlier document's calls queued.
  std::shared_ptr<CallsInFlight> in_flight = std::make_shared<CallsInFlight>();
  std::vector<std::function<void(WindowEvent)>> listeners;
  std::map<std::uint64_t, std::string> event_listeners;  // page listener id -> event name
  int x = 0, y = 0, width = 0, height = 0;               // last configure
  int min_width = 0, min_height = 0;                     // the size hints' minimum
  // The inner size last asked for, until a configure reports it: un-maximizing and resizing
  // are carried out later by the window manager, and centring goes by the size to come.
  std::optional<std::pair<int, int>> asked_size;
  std::uint64_t document = 0;  // changes with every committed load
  DocumentResources resources;
  GtkWidget* popup = nullptr;  // the one pop-up menu shown over this window
  bool focused = false;
  bool above = false;
  bool devtools = false;
  bool fullscreen = false;
  bool maximized = false;
  bool minimized = false;
};

// A component command: runs on the main thread, answers through call.reply.
using ComponentCommand = std::function<void(App::Impl& app, Invoke& call)>;
using Component = std::map<std::string, ComponentCommand, std::less<>>;

// Helpers of the component commands.
void answer(Invoke& call, const nlohmann::json& value);
nlohmann::json arg_json(const Invoke& call, std::string_view key);
std::string arg_error_text(const Invoke& call, std::string_view key, std::string_view reason);
template <class T>
bool failed(Invoke& call, const std::expected<T, std::string>& value) {
  if (value) return false;
  call.reply.err(value.error());
  return true;
}
// The window that an optional `label` argument names, or the calling window.
std::expected<WebviewRecord*, std::string> target_window(App::Impl& app, const Invoke& call);

Component app_component();
Component event_component();
Component path_component();
Component resources_component();
Component image_component();
Component menu_component();
Component window_component();
Component webview_component();

// The calling document's window.
std::expected<WebviewRecord*, std::string> caller_window(App::Impl& app, const Invoke& call);
// Frees one resource of the document.
void close_resource(WebviewRecord& rec, std::uint64_t rid);
// The document of `rec` has gone (a new one committed, or the window closes): its pop-up and
// menu bar go, its resources are freed.
void end_document(WebviewRecord& rec);

std::string make_invoke_key();
std::string fill_invoke_key(std::string script, const std::string& key);

// Registers the standard components on `app`.
void register_components(App::Impl& app);

// Delivers `event` with `payload` to the page listeners of one webview (or every webview).
void deliver_event(App::Impl& app, WebviewRecord* only, std::string_view event, const nlohmann::json& payload);
void deliver_event_text(App::Impl& app, WebviewRecord* only, std::string_view event, std::string_view payload_text);

// Runs `fn` on the window's record on the main thread; fails when the window or loop is gone.
Window::Result on_window(App& app, const std::string& label, std::function<void(WebviewRecord&)> fn);

std::string loop_gone_text();
std::string window_gone_text(std::string_view label);

}  // namespace weft::detail

struct weft::Reply::Channel {
  WebKitScriptMessageReply* reply = nullptr;  // touched on the main thread only
  JSCContext* js = nullptr;
  std::atomic<bool> answered{false};
  // What the call counts in its webview's calls in flight, until it is answered or dropped.
  std::shared_ptr<weft::detail::CallsInFlight> in_flight;
  std::size_t charged = 0;
  // Adds `bytes` to the call's count; false (nothing added) when the webview's calls would
  // then hold more than kMaxInFlightBytes.
  bool charge(std::size_t bytes);
  void give_back();
  ~Channel();
};

struct weft::App::Impl {
  AppContext context;
  CommandHandler handler;
  std::string invoke_key;
  App app{this};
  int exit_code = 0;
  bool quitting = false;

  std::mutex state_lock;
  std::map<std::type_index, std::shared_ptr<void>> state;

  // Labels of live windows, readable from any thread.
  std::mutex labels_lock;
  std::set<std::string, std::less<>> labels;

  std::mutex acl_lock;  // orders reads of the access list

  // Main thread only.
  WebKitWebContext* web_context = nullptr;
  WebKitWebsiteDataManager* data_manager = nullptr;
  std::map<std::string, std::unique_ptr<detail::WebviewRecord>, std::less<>> windows;
  std::map<std::string, detail::Component, std::less<>> components;

  // Ids of the resources handed to pages (each document keeps its own), never used twice.
  std::uint64_t next_resource = 1;
  std::uint64_t next_document = 1;

  detail::WebviewRecord* find(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }
  bool label_live(std::string_view label) {
    std::lock_guard lock(labels_lock);
    return labels.contains(label);
  }
};
