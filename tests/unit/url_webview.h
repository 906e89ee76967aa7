// Test support: evaluates a script in a real webview, on a display of the test's own when there
// is none, so that our URL code can be compared with the page engine's.
#pragma once
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <expected>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

extern char** environ;

namespace url_test {

// An Xvfb started for this process; it is stopped when the process ends.
class Xvfb {
 public:
  static bool ensure_display() {
    if (std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY")) return true;
    static Xvfb server;
    return server.start();
  }

  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  bool start() {
    if (pid_ > 0) return true;
    // -displayfd alone collides when tests start servers in parallel; claim a number the way
    // the end-to-end harness does, with the same lock files.
    int number = -1;
    for (int n = 200; n < 1000 && number < 0; ++n) {
      const std::string lock = "/tmp/.velto-e2e-X" + std::to_string(n) + ".flock";
      int lfd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (lfd < 0) continue;
      if (flock(lfd, LOCK_EX | LOCK_NB) == 0 && access(("/tmp/.X11-unix/X" + std::to_string(n)).c_str(), F_OK) != 0) {
        number = n;
        lock_fd_ = lfd;
      } else {
        close(lfd);
      }
    }
    if (number < 0) return false;
    const std::string display_arg = ":" + std::to_string(number);
    int fds[2];
    if (pipe(fds) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const std::string fd = std::to_string(fds[1]);
    const char* argv[] = {"Xvfb", display_arg.c_str(), "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "640x480x24", nullptr};
    const int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      pid_ = -1;
      return false;
    }
    // Xvfb writes its display number once it accepts connections.
    std::string display;
    char ch;
    while (read(fds[0], &ch, 1) == 1 && ch != '\n') display += ch;
    close(fds[0]);
    if (display.empty()) return false;
    setenv("DISPLAY", (":" + display).c_str(), 1);
    return true;
  }

  pid_t pid_ = -1;
  int lock_fd_ = -1;  // held for the life of the process
};

// The result of `script` (an expression) as text, from an about:blank page.
inline std::expected<std::string, std::string> evaluate_in_webview(const std::string& script) {
  if (!Xvfb::ensure_display()) return std::unexpected("could not start Xvfb");
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("no display for GTK");

  struct Evaluation {
    GMainLoop* loop;
    std::string script;
    std::optional<std::string> result;
    std::string error;
  } eval{g_main_loop_new(nullptr, FALSE), script, std::nullopt, {}};

  GtkWidget* window = gtk_offscreen_window_new();
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer data) {
                     if (event != WEBKIT_LOAD_FINISHED) return;
                     auto* e = static_cast<Evaluation*>(data);
                     webkit_web_view_evaluate_javascript(
                         v, e->script.c_str(), -1, nullptr, nullptr, nullptr,
                         +[](GObject* source, GAsyncResult* res, gpointer data) {
                           auto* e = static_cast<Evaluation*>(data);
                           GError* error = nullptr;
                           JSCValue* value =
                               webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
                           if (value) {
                             char* text = jsc_value_to_string(value);
                             e->result = text;
                             g_free(text);
                             g_object_unref(value);
                           } else {
                             e->error = error->message;
                             g_error_free(error);
                           }
                           g_main_loop_quit(e->loop);
                         },
                         e);
                   }),
                   &eval);
  const guint timeout = g_timeout_add_seconds(
      120,
      +[](gpointer data) {
        auto* e = static_cast<Evaluation*>(data);
        e->error = "the webview did not answer";
        g_main_loop_quit(e->loop);
        return G_SOURCE_REMOVE;
      },
      &eval);
  webkit_web_view_load_html(view, "<!doctype html><title>url</title>", "about:blank");
  g_main_loop_run(eval.loop);
  if (eval.error != "the webview did not answer") g_source_remove(timeout);
  gtk_widget_destroy(window);
  g_main_loop_unref(eval.loop);
  if (!eval.result) return std::unexpected(eval.error);
  return *eval.result;
}

}  // namespace url_test
