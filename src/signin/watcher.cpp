// Following a shared sign-out made elsewhere: the watcher thread and the focus handler.
#include <chrono>
#include <thread>

#include "shared_signin/folder.h"
#include "signin/log.h"
#include "signin/signin.h"
#include "signin/state.h"

namespace velto {

bool check_signed_out_elsewhere(const weft::Window& main, const std::string& start_address) {
  std::int64_t stamp = shared_signin::read_signed_out_at(shared_signin::shared_signin_dir());
  if (raise_last_seen_signout(stamp)) {
    signin_log("signed out elsewhere: clearing this app's cookies and showing the sign-in wall");
    auto start = weft::parse_url(start_address);
    if (start) {
      // Navigate only once the clear has finished, so the reloaded page carries no old cookie.
      auto navigate = [main, url = *start] { (void)main.navigate(url); };
      if (main.clear_browsing_data(navigate)) return true;
      return main.navigate(*start).has_value();
    }
    (void)main.clear_browsing_data();
  }
  if (main.url()) return true;
  // No address may only mean that the first page has not committed yet (a slow platform, a
  // slow hand-off): only a webview that is really gone ends the watcher.
  return main.with_webview([](WebKitWebView*) {}).has_value();
}

namespace {

// Neither caller may end the process: a check that throws (no memory) counts as one that
// found the webview still there.
bool check_without_throwing(const weft::Window& main, const std::string& start_address) noexcept {
  try {
    return check_signed_out_elsewhere(main, start_address);
  } catch (...) {
    return true;
  }
}

}  // namespace

void on_main_window_event(const weft::Window& main, const std::string& start_address, weft::WindowEvent event) {
  if (event == weft::WindowEvent::FocusGained) (void)check_without_throwing(main, start_address);
}

void signout_watcher(weft::Window main, std::string start_address) {
  do {
    std::this_thread::sleep_for(WATCH_PERIOD);
  } while (check_without_throwing(main, start_address));
}

}  // namespace velto
