// The offline page of the main window.
#pragma once
#include <string>

typedef struct _WebKitWebView WebKitWebView;

namespace velto {

struct OfflinePageArgs {
  std::string title;
  std::string retry;  // the start address
};

// Replaces the webview's error page for failed top-level loads (not cancelled ones).
void install_offline_page(WebKitWebView* webview, OfflinePageArgs args);

}  // namespace velto
