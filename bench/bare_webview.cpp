// bare_webview URL [--exit-after-load] [--sandbox] [--maximized]: one GTK window with one
// webview that loads URL and prints "bare_webview: first load-finished after N ms" (from process start) once it has.
// The floor against which the shell's own start-up cost is measured.
//
// The page also gets the raw script message channel "bench" with reply: every message is
// answered at once, on the main thread, with the text "onull" (the shape of the shell's reply to
// a command that answers null). The floor for the shell's invoke round trip. The channel
// "bench_read" answers the same after reading the message's text "a" as UTF-8, the least a
// native handler must do with its arguments.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

struct Run {
  bool exit_after_load = false;
  bool sandbox = false;
  bool maximized = false;
  bool reported = false;
  int status = 0;
};

// Milliseconds since this process started, from the kernel's own start time.
double ms_since_process_start() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  double start_s = 0;
  if (FILE* f = std::fopen("/proc/self/stat", "r")) {
    char buf[2048] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    // Field 22 (starttime, clock ticks since boot) follows the ")" that ends the command name.
    if (const char* p = std::strrchr(buf, ')')) {
      int field = 2;
      for (++p; *p && field < 22; ++p)
        if (*p == ' ') ++field;
      start_s = std::strtod(p, nullptr) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
  }
  return (now.tv_sec + now.tv_nsec / 1e9 - start_s) * 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
  // The same WebKit environment defaults as the shell.
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);

  std::string url;
  Run run;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--exit-after-load") == 0)
      run.exit_after_load = true;
    else if (std::strcmp(argv[i], "--sandbox") == 0)
      run.sandbox = true;
    else if (std::strcmp(argv[i], "--maximized") == 0)
      run.maximized = true;
    else
      url = argv[i];
  }
  if (url.empty()) {
    std::fprintf(stderr, "usage: bare_webview URL [--exit-after-load] [--sandbox] [--maximized]\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  // The web process sandbox (bubblewrap) is off by default in this API version.
  if (run.sandbox) webkit_web_context_set_sandbox_enabled(webkit_web_context_get_default(), TRUE);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  gtk_window_set_title(GTK_WINDOW(window), "bare_webview");
  // The shell opens its main window maximized: the same number of pixels to paint.
  if (run.maximized) gtk_window_maximize(GTK_WINDOW(window));
  GtkWidget* view = webkit_web_view_new();
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(view));
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bench", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::bench",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                  gpointer) -> gboolean {
                     JSCValue* answer = jsc_value_new_string(jsc_value_get_context(message), "onull");
                     webkit_script_message_reply_return_value(reply, answer);
                     g_object_unref(answer);
                     return TRUE;
                   }),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bench_read", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::bench_read",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                  gpointer) -> gboolean {
                     if (JSCValue* text = jsc_value_object_get_property(message, "a")) {
                       if (jsc_value_is_string(text)) g_bytes_unref(jsc_value_to_string_as_bytes(text));
                       g_object_unref(text);
                     }
                     JSCValue* answer = jsc_value_new_string(jsc_value_get_context(message), "onull");
                     webkit_script_message_reply_return_value(reply, answer);
                     g_object_unref(answer);
                     return TRUE;
                   }),
                   nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  g_signal_connect(view, "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* failing, GError* error, gpointer data) {
                     auto* r = static_cast<Run*>(data);
                     std::fprintf(stderr, "bare_webview: load of %s failed: %s\n", failing, error->message);
                     r->status = 1;
                     return FALSE;
                   }),
                   &run);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     auto* r = static_cast<Run*>(data);
                     if (event != WEBKIT_LOAD_FINISHED || r->reported) return;
                     r->reported = true;
                     std::printf("bare_webview: first load-finished after %.1f ms\n", ms_since_process_start());
                     std::fflush(stdout);
                     if (r->exit_after_load) gtk_main_quit();
                   }),
                   &run);

  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
  gtk_widget_show_all(window);
  gtk_main();
  return run.status;
}
