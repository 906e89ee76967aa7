/*
 * Opens the main window and ties its companions to it. The start address first goes through the
 * shared sign-in hand-off, which may yield a different address for the first page, while the
 * scripts, the offline page and the sign-out handling keep the original one. The window must exist
 * before the offline page, the event handler and the watcher thread can be attached.
 */
#include "main/setup.h"

#include <memory>
#include <system_error>
#include <thread>

#include "main/boot_language.h"
#include "main/offline_page.h"
#include "main/script_text.h"
#include "main/start_rules.h"
#include "main/update_slot.h"
#include "signin/signin.h"
#include "weft/fatal.h"

namespace velto {

std::expected<void, std::string> setup_shell(weft::App& app, SetupArgs args) {
  // State that is already managed is kept, so an UpdateSlot registered earlier is not replaced.
  if (!app.state<UpdateSlot>()) app.manage(std::make_shared<UpdateSlot>());

  std::string page_address = shared_signin_start(args.start_address);

  // Only the lower-case prefix counts: a capitalised scheme opens the stub page.
  weft::PageAddress first_page = weft::AppPage{"/index.html"};
  if (page_address.starts_with("http")) {
    auto url = weft::parse_url(page_address);
    // An address that has the prefix but does not parse ends the program instead of falling back
    // to the stub page.
    if (!url) weft::fatal("invalid start address: " + weft::to_text(url.error()));
    first_page = weft::ExternalPage{*url};
  }

  std::string boot_language = read_boot_language(app.config());

  weft::WindowSettings settings;
  settings.label = "main";
  settings.page = std::move(first_page);
  settings.title = args.title;
  settings.width = 1280;
  settings.height = 800;
  settings.min_width = 480;
  settings.min_height = 360;
  settings.maximized = true;
  settings.visible = true;
  settings.init_scripts = {main_init_script(args.start_address, boot_language)};
  auto main = app.create_window(std::move(settings));
  if (!main) return std::unexpected(main.error());

  if (args.start_address.starts_with("http")) {
    OfflinePageArgs offline{window_title(), args.start_address};
    (void)main->with_webview([offline](WebKitWebView* webview) { install_offline_page(webview, offline); });
  }

  if (shared_signin_enabled()) {
    weft::Window window = *main;
    (void)window.on_event([window, start = args.start_address](weft::WindowEvent event) {
      on_main_window_event(window, start, event);
    });
    try {
      // The detached thread outlives this call, so it gets its own copies of the window handle and
      // address. The constructor throws when no thread can be started.
      std::thread(signout_watcher, window, args.start_address).detach();
    } catch (const std::system_error& e) {
      weft::fatal(std::string("spawning the sign-out watcher thread failed: ") + e.what());
    }
  }
  return {};
}

}  // namespace velto
