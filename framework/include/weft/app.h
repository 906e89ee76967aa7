// The window framework: application, windows with webviews, invoke bridge, events, state.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <typeindex>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "weft/context.h"
#include "weft/runtime.h"
#include "weft/url.h"

typedef struct _WebKitWebView WebKitWebView;

namespace weft {

class App;

// The first page of a window: an external address, or an asset of the application's own
// local origin (key such as "/index.html", served through the framework's own scheme).
struct ExternalPage { Url url; };
struct AppPage { std::string asset_key; };
using PageAddress = std::variant<ExternalPage, AppPage>;

struct WindowSettings {
  std::string label;
  PageAddress page;
  std::string title;
  double width = 800, height = 600;            // inner size, logical pixels
  std::optional<double> min_width, min_height;
  bool maximized = false;
  bool visible = true;
  bool focused = true;
  bool decorated = true;
  std::optional<WindowIcon> icon;              // absent: the context's default icon
  std::vector<std::string> init_scripts;       // top frame, at document start, before page scripts
};

enum class WindowEvent { FocusGained, FocusLost, Moved, Resized, CloseRequested, Destroyed };

// A window by its label. Safe to hold and use on any thread: every call is carried out on
// the main thread (at once when already there) and fails when the window or loop is gone.
class Window {
 public:
  Window(App* app, std::string label) : app_(app), label_(std::move(label)) {}
  const std::string& label() const { return label_; }
  App& app() const { return *app_; }

  using Result = std::expected<void, std::string>;
  Result show() const;
  Result focus() const;
  Result close() const;
  Result set_fullscreen(bool on) const;
  Result maximize() const;
  Result unmaximize() const;
  Result set_decorations(bool on) const;
  Result set_inner_size(double width, double height) const;  // logical pixels
  Result center() const;

  // The webview's committed top-level address; waits for the main loop off the main thread.
  std::expected<Url, std::string> url() const;
  Result navigate(const Url& url) const;
  // Clears all browsing data of the shared store; `done` runs on the main thread when the
  // clear has completed (also after a failed clear).
  Result clear_browsing_data(std::function<void()> done = {}) const;
  // Runs `fn` with the platform webview on the main thread.
  Result with_webview(std::function<void(WebKitWebView*)> fn) const;
  Result on_event(std::function<void(WindowEvent)> listener) const;

 private:
  App* app_;
  std::string label_;
};

// Argument payload of a page call.
struct Payload {
  std::variant<nlohmann::json, std::vector<std::uint8_t>> value;
};

// How deep one argument of a page call may nest (arrays and objects); the arguments' own object
// is one more level. Every reader and writer of page values may recurse this far.
inline constexpr std::size_t kMaxArgDepth = 512;
// How long the arguments of one page call may be, as JSON text (or bytes).
inline constexpr std::size_t kMaxArgBytes = std::size_t(64) << 20;
// How many values (arrays, objects and scalars alike) the arguments of one page call may hold:
// parsed, each costs tens of bytes where its text may take two, so the byte bound alone lets a
// page make gigabytes. A million is ten times the largest menu and holds a megabyte as numbers.
inline constexpr std::size_t kMaxArgValues = std::size_t(1) << 20;
// How long the command name of one page call may be: the longest name the access list knows is a
// tenth of this, and a refusal names the command.
inline constexpr std::size_t kMaxCommandName = 256;
// How many argument bytes the calls of one webview may hold from admission to answer: a call
// for a worker waits in its queue with all of them. Two calls of the largest size fit; the
// shell's own large input, an upload, comes in 1 MiB pieces one after the other.
inline constexpr std::size_t kMaxInFlightBytes = std::size_t(128) << 20;
// What each call in flight counts besides its arguments (its reply, call and task), so that the
// same bound holds the number of small calls too: 131,072 of them.
inline constexpr std::size_t kInFlightCallCost = 1024;

// The JSON text of a page's arguments as a value. Unpaired surrogates (escaped or raw) and
// ill-formed UTF-8 become U+FFFD first, so such a text never fails; other faults, and a text
// that nests deeper than kMaxArgDepth, give an error text.
std::expected<nlohmann::json, std::string> parse_page_json(std::string_view text);
// The same for the arguments of `command`: nesting too deep is the framework's argument error,
// naming the argument.
std::expected<nlohmann::json, std::string> parse_page_args(std::string_view command, std::string_view text);
// The repair alone: `text` with every unpaired surrogate escape and ill-formed UTF-8 sequence
// replaced by U+FFFD.
std::string replace_lone_surrogates(std::string_view text);

// The one-shot answer to a page call; may be used from any thread (sent on the main thread).
class Reply {
 public:
  struct Channel;
  explicit Reply(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  void ok(std::string json_text);   // success: JSON text
  void err(std::string text);       // failure: rejects the page's promise with `text`
  // Success with bytes, which the page gets as an array of numbers; they cross as base64, not
  // as JSON text four times their size.
  void ok_bytes(std::span<const std::uint8_t> bytes);
 private:
  std::shared_ptr<Channel> channel_;
};

struct Invoke {
  std::string command;
  Payload payload;
  Window window;
  Reply reply;
  // The committed top-level address of the calling webview when the call was admitted
  // (about:blank before the first commit). A handler on a worker judges the sender by it: the
  // window may show another page by the time the handler runs.
  Url page;
};

// The framework's argument readers; errors are the framework's argument error text,
// which names the key and the command.
std::expected<std::string, std::string> arg_text(const Invoke& call, std::string_view key);
// The same text in place, valid while `call` lives: for arguments of megabytes.
std::expected<std::string_view, std::string> arg_text_view(const Invoke& call, std::string_view key);
std::expected<std::optional<std::string>, std::string> arg_opt_text(const Invoke& call, std::string_view key);
std::expected<std::optional<double>, std::string> arg_opt_f64(const Invoke& call, std::string_view key);
std::expected<std::optional<std::uint64_t>, std::string> arg_opt_u64(const Invoke& call, std::string_view key);

// Returns true when it handled the command (it then answers through call.reply, now or later).
using CommandHandler = std::function<bool(Invoke& call)>;
using SetupHook = std::function<std::expected<void, std::string>(App& app)>;

class App {
 public:
  struct Impl;
  explicit App(Impl* impl) : impl_(impl) {}

  const AppContext& context() const;
  const AppConfig& config() const { return context().config; }

  // Managed state, one value per type.
  template <class T> void manage(std::shared_ptr<T> value) { manage_any(typeid(T), std::move(value)); }
  template <class T> std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_any(typeid(T)));
  }

  // Creates a window with its webview (on the main thread; waits when called elsewhere).
  std::expected<Window, std::string> create_window(WindowSettings settings);
  std::optional<Window> find_window(std::string_view label);

  // Emits an event with a JSON payload to every listener of every page.
  std::expected<void, std::string> emit(std::string_view event, const nlohmann::json& payload);
  // The same with the payload already written as JSON text, delivered as written (key order kept).
  std::expected<void, std::string> emit_json_text(std::string_view event, std::string payload_text);

  // Asks the event loop to end with `code`; false when the loop is gone.
  bool exit(int code);

  Impl* impl() const { return impl_; }

 private:
  void manage_any(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<void> state_any(std::type_index type) const;
  Impl* impl_;
};

// Builds the application and runs its event loop on this (the main) thread until the last
// window closes or an exit is requested; returns the loop's exit code, or the description of
// why the application could not be built (the loop then never ran). A failed setup hook is
// fatal.
std::expected<int, std::string> run(AppContext context, CommandHandler handler, SetupHook setup);

}  // namespace weft
