// The offline page on WebKitGTK: the main webview's failed top-level loads show our page.
#include <webkit2/webkit2.h>

#include "offline_page.h"

namespace velto {
namespace {

// The COREWEBVIEW2_WEB_ERROR_STATUS values that GLib's and WebKit's errors fall into.
enum : std::int32_t {
  CertificateCommonNameIsIncorrect = 1,
  CertificateExpired = 2,
  ClientCertificateContainsErrors = 3,
  CertificateRevoked = 4,
  CertificateIsInvalid = 5,
  ServerUnreachable = 6,
  Timeout = 7,
  ErrorHttpInvalidServerResponse = 8,
  ConnectionAborted = 9,
  ConnectionReset = 10,
  Disconnected = 11,
  CannotConnect = 12,
  HostNameNotResolved = 13,
  RedirectFailed = 15,
  ValidProxyAuthenticationRequired = 18,
};

std::int32_t certificate_status(unsigned flags) {
  if (flags & G_TLS_CERTIFICATE_BAD_IDENTITY) return CertificateCommonNameIsIncorrect;
  if (flags & G_TLS_CERTIFICATE_EXPIRED) return CertificateExpired;
  if (flags & G_TLS_CERTIFICATE_REVOKED) return CertificateRevoked;
  return CertificateIsInvalid;
}

struct OfflineHandler {
  OfflinePageArgs args;
  unsigned tls_errors = 0;  // of the load in progress
};

gboolean on_tls_errors(WebKitWebView*, gchar*, GTlsCertificate*, GTlsCertificateFlags errors, gpointer data) {
  static_cast<OfflineHandler*>(data)->tls_errors = errors;
  return FALSE;  // WebKit goes on to "load-failed"
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_STARTED) static_cast<OfflineHandler*>(data)->tls_errors = 0;
}

// The "load-failed" handler.
gboolean show_offline_page(WebKitWebView* webview, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
  auto* handler = static_cast<OfflineHandler*>(data);
  const std::int32_t status = web_error_status(error, handler->tls_errors);
  handler->tls_errors = 0;
  // Handled, so that WebKit shows no error page of its own either: the page stays as it was.
  if (status == WEB_ERROR_OPERATION_CANCELED) return TRUE;
  // A document of its own at about:blank: never the panel host's address, so it passes
  // neither the access check nor the own-page test.
  const std::string page = render_offline_page(handler->args, status);
  webkit_web_view_load_html(webview, page.c_str(), "about:blank");
  return TRUE;
}

}  // namespace

std::int32_t web_error_status(const GError* error, unsigned tls_errors) {
  if (!error) return WEB_ERROR_UNKNOWN;
  const GQuark domain = error->domain;
  const int code = error->code;
  if (domain == WEBKIT_NETWORK_ERROR) {
    if (code == WEBKIT_NETWORK_ERROR_CANCELLED) return WEB_ERROR_OPERATION_CANCELED;
    if (code == WEBKIT_NETWORK_ERROR_TRANSPORT) return CannotConnect;
    return WEB_ERROR_UNKNOWN;
  }
  // The webview will not show the address (mailto:, tel:, an unknown scheme, a restricted
  // port, a type it cannot show): no network failure, so no offline page, as for a cancelled load.
  if (domain == WEBKIT_POLICY_ERROR) return WEB_ERROR_OPERATION_CANCELED;
  if (domain == WEBKIT_PLUGIN_ERROR)
    return code == WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD ? WEB_ERROR_OPERATION_CANCELED : WEB_ERROR_UNKNOWN;
  if (domain == G_RESOLVER_ERROR)
    return code == G_RESOLVER_ERROR_INTERNAL ? WEB_ERROR_UNKNOWN : HostNameNotResolved;
  if (domain == G_TLS_ERROR) {
    switch (code) {
      case G_TLS_ERROR_BAD_CERTIFICATE: return certificate_status(tls_errors);
      case G_TLS_ERROR_CERTIFICATE_REQUIRED: return ClientCertificateContainsErrors;
      case G_TLS_ERROR_EOF: return ConnectionAborted;
      case G_TLS_ERROR_NOT_TLS: return ErrorHttpInvalidServerResponse;
      default: return WEB_ERROR_UNKNOWN;
    }
  }
  if (domain == G_IO_ERROR) {
    switch (code) {
      case G_IO_ERROR_CANCELLED: return WEB_ERROR_OPERATION_CANCELED;
      case G_IO_ERROR_TIMED_OUT: return Timeout;
      case G_IO_ERROR_CONNECTION_REFUSED: return CannotConnect;
      case G_IO_ERROR_CONNECTION_CLOSED: return ConnectionReset;  // also ECONNRESET and EPIPE
      case G_IO_ERROR_HOST_UNREACHABLE: return ServerUnreachable;
      case G_IO_ERROR_NETWORK_UNREACHABLE: return Disconnected;
      case G_IO_ERROR_NOT_CONNECTED: return Disconnected;
      case G_IO_ERROR_PROXY_FAILED: return CannotConnect;
      case G_IO_ERROR_PROXY_AUTH_FAILED:
      case G_IO_ERROR_PROXY_NEED_AUTH: return ValidProxyAuthenticationRequired;
      default: return WEB_ERROR_UNKNOWN;
    }
  }
  if (domain == SOUP_SESSION_ERROR) {
    switch (code) {
      case SOUP_SESSION_ERROR_PARSING:
      case SOUP_SESSION_ERROR_ENCODING: return ErrorHttpInvalidServerResponse;
      case SOUP_SESSION_ERROR_TOO_MANY_REDIRECTS:
      case SOUP_SESSION_ERROR_REDIRECT_NO_LOCATION:
      case SOUP_SESSION_ERROR_REDIRECT_BAD_URI: return RedirectFailed;
      default: return WEB_ERROR_UNKNOWN;
    }
  }
  return WEB_ERROR_UNKNOWN;
}

void install_offline_page(WebKitWebView* webview, OfflinePageArgs args) {
  if (!webview) return;
  auto* handler = new OfflineHandler{std::move(args)};
  // The handler lives as long as the webview; the last of the three handlers frees it.
  g_signal_connect(webview, "load-failed-with-tls-errors", G_CALLBACK(on_tls_errors), handler);
  g_signal_connect(webview, "load-changed", G_CALLBACK(on_load_changed), handler);
  g_signal_connect_data(webview, "load-failed", G_CALLBACK(show_offline_page), handler,
                        [](gpointer data, GClosure*) { delete static_cast<OfflineHandler*>(data); },
                        GConnectFlags{});
}

}  // namespace velto
