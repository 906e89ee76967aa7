// Window control, extra windows and second copies of the program.
#include "main/commands.h"
#include "main/process.h"
#include "main/script_text.h"
#include "main/window_rules.h"

namespace velto {

namespace {
const char* const NULL_REPLY = "null";

// The address is accepted when it is https on the panel host.
bool on_panel_host(const weft::Url& url, const weft::Url& panel) {
  return url.scheme == "https" && url.host && panel.host && *url.host == *panel.host;
}
}  // namespace

void velto_window_ctl(weft::Invoke& call) {
  const weft::Window& window = call.window;
  auto op = weft::arg_text(call, "op");
  if (!op) return call.reply.err(op.error());
  auto width = weft::arg_opt_f64(call, "width");
  if (!width) return call.reply.err(width.error());
  auto height = weft::arg_opt_f64(call, "height");
  if (!height) return call.reply.err(height.error());

  auto answer = [&](const weft::Window::Result& result) {
    if (!result) return call.reply.err(result.error());
    call.reply.ok(NULL_REPLY);
  };
  if (*op == "size") {
    (void)window.set_fullscreen(false);
    (void)window.unmaximize();
    Size size = apply_size_rule(RESIZE_RULE, *width, *height);
    auto set = window.set_inner_size(size.width, size.height);
    if (set) (void)window.center();
    return answer(set);
  }
  if (*op == "close") {
    // Answered before the close is posted, so the answer is on its way before the page can go.
    // The close fails only when this window or the event loop is gone, and then no answer
    // reaches the page anyway.
    call.reply.ok(NULL_REPLY);
    (void)window.close();
    return;
  }
  if (*op == "front") {
    (void)window.show();
    return answer(window.focus());
  }
  if (*op == "framed") return answer(window.set_decorations(true));
  if (*op == "frameless") return answer(window.set_decorations(false));
  if (*op == "maximize") return answer(window.maximize());
  if (*op == "fullscreen") return answer(window.set_fullscreen(true));
  call.reply.err("velto_window_ctl: unknown op");
}

void velto_open_window(weft::Invoke& call) {
  auto url_text = weft::arg_text(call, "url");
  if (!url_text) return call.reply.err(url_text.error());
  auto width = weft::arg_opt_f64(call, "width");
  if (!width) return call.reply.err(width.error());
  auto height = weft::arg_opt_f64(call, "height");
  if (!height) return call.reply.err(height.error());
  auto label_arg = weft::arg_opt_text(call, "label");
  if (!label_arg) return call.reply.err(label_arg.error());
  auto title = weft::arg_opt_text(call, "title");
  if (!title) return call.reply.err(title.error());

  auto panel = weft::parse_url(PANEL_URL);
  if (!panel) return call.reply.err("velto_open_window: no panel address");
  auto url = weft::parse_url(*url_text);
  if (!url) return call.reply.err("velto_open_window: bad address");
  if (!on_panel_host(*url, *panel)) return call.reply.err("velto_open_window: foreign host refused");

  std::string label = clean_window_label(*label_arg);
  weft::App& app = call.window.app();
  if (auto existing = app.find_window(label)) {
    (void)existing->show();
    (void)existing->focus();
    return call.reply.ok(NULL_REPLY);
  }

  Size size = apply_size_rule(NEW_WINDOW_RULE, *width, *height);
  weft::WindowSettings settings;
  settings.label = label;
  settings.page = weft::ExternalPage{*url};
  settings.title = title->value_or(std::string(DEFAULT_WINDOW_TITLE));
  settings.width = size.width;
  settings.height = size.height;
  settings.focused = true;
  settings.init_scripts = {window_init_script(panel->href())};
  auto created = app.create_window(std::move(settings));
  if (!created) return call.reply.err(created.error());
  (void)created->focus();
  call.reply.ok(NULL_REPLY);
}

void velto_open_app_window(weft::Invoke& call) {
  auto url_text = weft::arg_text(call, "url");
  if (!url_text) return call.reply.err(url_text.error());
  auto panel = weft::parse_url(PANEL_URL);
  if (!panel) return call.reply.err("velto_open_app_window: no panel address");
  auto url = weft::parse_url(*url_text);
  if (!url) return call.reply.err("bad address");
  if (!on_panel_host(*url, *panel)) return call.reply.err("foreign host refused");
  if (auto started = start_second_copy(url->href()); !started) return call.reply.err(started.error());
  call.reply.ok(NULL_REPLY);
}

}  // namespace velto
