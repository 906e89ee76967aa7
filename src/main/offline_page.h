// The offline page of the main window.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

typedef struct _WebKitWebView WebKitWebView;
typedef struct _GError GError;

namespace velto {

struct OfflinePageArgs {
  std::string title;
  std::string retry;  // the start address
};

// Replaces the webview's error page for failed top-level loads (not cancelled ones).
void install_offline_page(WebKitWebView* webview, OfflinePageArgs args);

// The web error status numbering of the Windows webview (COREWEBVIEW2_WEB_ERROR_STATUS).
inline constexpr std::int32_t WEB_ERROR_UNKNOWN = 0;
inline constexpr std::int32_t WEB_ERROR_OPERATION_CANCELED = 14;

// The status of a failed load: its GLib or WebKit error and, for a certificate failure,
// the GTlsCertificateFlags that the TLS check reported (0 when none).
std::int32_t web_error_status(const GError* error, unsigned tls_errors);

// "&", "<", ">" and the double quote as character references, in that order.
std::string escape_html_text(std::string_view text);

// A double-quoted script string literal whose value is `text`, safe inside a script element.
std::string script_string_literal(std::string_view text);

// "کدِ خطا · error " + the status in decimal.
std::string offline_error_line(std::int32_t status);

// The offline page (resources/offline.html) with its insertion points {{TITLE}} (twice),
// {{ERROR_LINE}} and {{RETRY}} (a whole script string literal).
extern const std::string_view OFFLINE_PAGE_TEMPLATE;

// OFFLINE_PAGE_TEMPLATE filled in for `status`.
std::string render_offline_page(const OfflinePageArgs& args, std::int32_t status);

}  // namespace velto
