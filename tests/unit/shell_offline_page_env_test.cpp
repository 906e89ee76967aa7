// The offline page in a real WebKitGTK webview: failed loads show it with their status,
// its retry goes back to the start address, cancelled loads and good ones leave it out.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "main/offline_page.h"

// The toolkit's libraries keep caches until exit; their leaks are not ours to report.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer finds this hook by its unmangled name, hence the C linkage. Each line is one
  // pattern, matched against the names in a leaked allocation's stack.
  return "leak:libfontconfig\nleak:libjavascriptcoregtk\nleak:libwebkit2gtk\nleak:libdbus\nleak:libglib\n"
         "leak:libgobject\nleak:libgtk\nleak:libgdk\nleak:libpango\nleak:libcairo\n";
}

namespace velto {
namespace {

// A loopback HTTP server that answers every request with one page, or never answers.
class PageServer {
 public:
  explicit PageServer(bool answer) : answer_(answer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroing the address leaves the port at 0, which asks the kernel for a free one; getsockname
    // then reads back the number it chose.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 16);
    // The thread starts last, when the socket already listens and the port is known. A connection
    // made before the first accept waits in the backlog.
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters. The flag is set first, then shutdown wakes a thread blocked in accept4,
  // which gets an error and leaves its loop. The descriptor is closed only after the join, so its
  // number cannot be reused while the thread may still call accept4 on it.
  ~PageServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url(const std::string& path = "/back") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  void serve() {
    // Connections that get no answer stay open here, so the client sees a load that is still
    // pending rather than one that failed. They are closed when the loop ends.
    std::vector<int> held;
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) break;
      if (!answer_) {
        held.push_back(c);
        continue;
      }
      // One read takes the request off the socket and its content is ignored, so every path gets
      // the same page.
      char buf[4096];
      (void)::recv(c, buf, sizeof buf, 0);
      // The title is what the tests wait for to know that this page, and not the offline one, has
      // loaded.
      const std::string body = "<!doctype html><title>back</title><p>the panel</p>";
      // The length counts bytes of the body. MSG_NOSIGNAL below keeps a client that has already
      // hung up from ending the test process with SIGPIPE.
      const std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    }
    for (int c : held) ::close(c);
  }
  bool answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A loopback port with nobody listening.
int closed_port() {
  // The socket is bound but never listens. Closing it releases the port, so a connection to the
  // returned number is refused; the certificate test also uses it as a free port for its own
  // server.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class OfflinePageView : public ::testing::Test {
 protected:
  // Unlike gtk_init, the check variant returns false when no display can be opened instead of
  // ending the process, so the suite fails with a message.
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display"; }

  void SetUp() override {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 640, 480);
    webview_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
    // The container takes over the new widget's floating reference. The fixture's pointer
    // therefore owns nothing, and destroying the window in TearDown is enough.
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(webview_));
    gtk_widget_show_all(window_);
    // The plus sign turns the lambda into a plain function pointer, as a C signal needs, so the
    // fixture travels as user data. WebKit reports a load as finished after a failure too, so the
    // counter covers both outcomes.
    g_signal_connect(webview_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer self) {
                       if (e == WEBKIT_LOAD_FINISHED) ++static_cast<OfflinePageView*>(self)->finished_;
                     }),
                     this);
  }
  void TearDown() override { gtk_widget_destroy(window_); }

  // The name given here is also the offline page's title, which showing_offline_page() compares
  // against; change them together.
  void install(const std::string& retry) { install_offline_page(webview_, {"Mirel Desk", retry}); }

  // Spins the main loop until `done` or a generous bound.
  bool spin_until(const std::function<bool()>& done, int seconds = 20) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      // The iteration must not block: with no event pending, a blocking call would keep the
      // deadline above from being checked. The short sleep keeps the loop from using a whole core.
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  // Waits while still handling events, which a plain sleep would not do. The default bound of
  // spin_until() applies, so a wait longer than 20 seconds would be cut short.
  void spin_for(int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    spin_until([&] { return std::chrono::steady_clock::now() > until; });
  }

  std::string title() const {
    // WebKit returns null while there is no title, and a std::string must not be built from null.
    const char* t = webkit_web_view_get_title(webview_);
    return t ? t : "";
  }
  std::string uri() const {
    const char* u = webkit_web_view_get_uri(webview_);
    return u ? u : "";
  }
  // The title alone is not enough: the address must be blank and the load over, so that scripts
  // run by eval() find the complete document.
  bool showing_offline_page() { return title() == "Mirel Desk" && uri() == "about:blank" && !webkit_web_view_is_loading(webview_); }

  std::string eval(const std::string& script) {
    // The optional separates "no answer yet" from an empty string, which is a valid script result.
    // The callback fills it from inside the main loop that spin_until() runs below.
    std::optional<std::string> result;
    webkit_web_view_evaluate_javascript(
        webview_, script.c_str(), -1, nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* res, gpointer out) {
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), res, nullptr);
          auto* text = static_cast<std::optional<std::string>*>(out);
          // A script that throws gives no value, so the test sees a marker text that matches none
          // of the expected strings.
          if (!value) {
            *text = "<error>";
            return;
          }
          char* s = jsc_value_to_string(value);
          *text = s;
          g_free(s);
          g_object_unref(value);
        },
        &result);
    spin_until([&] { return result.has_value(); });
    return result.value_or("<timeout>");
  }

  GtkWidget* window_ = nullptr;
  WebKitWebView* webview_ = nullptr;
  int finished_ = 0;
};

TEST_F(OfflinePageView, RefusedLoadShowsTheStatusAndTheRetryGoesBack) {
  PageServer panel(true);
  install(panel.url());
  webkit_web_view_load_uri(webview_, ("http://127.0.0.1:" + std::to_string(closed_port()) + "/").c_str());
  ASSERT_TRUE(spin_until([&] { return showing_offline_page(); })) << title() << " " << uri();
  EXPECT_EQ(eval("document.querySelector('small').textContent"), "کدِ خطا · error 12");
  EXPECT_EQ(eval("document.querySelector('h1').textContent"), "Mirel Desk");
  EXPECT_EQ(eval("document.documentElement.dir + ' ' + document.documentElement.lang"), "rtl fa");
  EXPECT_EQ(eval("location.href"), "about:blank");
  // The trailing string gives the script a simple value to return, whatever the click handler
  // yields.
  eval("document.getElementById('r').click(); 'clicked'");
  ASSERT_TRUE(spin_until([&] { return title() == "back"; })) << title() << " " << uri();
  EXPECT_EQ(uri(), panel.url());
}

TEST_F(OfflinePageView, FailedRetryShowsThePageAgain) {
  const std::string down = "http://127.0.0.1:" + std::to_string(closed_port()) + "/app";
  install(down);
  webkit_web_view_load_uri(webview_, down.c_str());
  ASSERT_TRUE(spin_until([&] { return showing_offline_page(); }));
  // The offline page is already showing, so waiting for it alone would succeed at once. The
  // finished count must also grow, which proves that the retry made a new load.
  int shown = finished_;
  eval("document.getElementById('r').click(); 'clicked'");
  ASSERT_TRUE(spin_until([&] { return finished_ > shown && showing_offline_page(); }));
}

TEST_F(OfflinePageView, UnresolvableNameShowsStatus13) {
  install("http://127.0.0.1:1/");
  // The .invalid top-level domain is reserved and never resolves, so the failure comes from the
  // resolver and not from a connection.
  webkit_web_view_load_uri(webview_, "http://velto-offline-test.invalid/");
  ASSERT_TRUE(spin_until([&] { return showing_offline_page(); }));
  EXPECT_EQ(eval("document.querySelector('small').textContent"), "کدِ خطا · error 13");
}

TEST_F(OfflinePageView, CertificateForAnotherHostShowsStatus1) {
  // A self-signed server certificate for another name.
  auto dir = std::filesystem::temp_directory_path() / ("velto-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string();
  // The certificate has two defects for this address, an unknown issuer and another host's name.
  // Status 1 rather than 5 shows that the name mismatch takes precedence.
  ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=other.invalid -days 2 -keyout " + key +
                         " -out " + cert + " 2>/dev/null")
                            .c_str()),
            0);
  const int port = closed_port();
  const std::string server = "openssl s_server -quiet -accept " + std::to_string(port) + " -cert " + cert +
                             " -key " + key + " -www >/dev/null 2>&1 & echo $! > " + (dir / "pid").string();
  // The shell puts the server in the background and returns the status of echo, so 0 does not mean
  // that the server is listening yet. The wait below gives it time to start.
  ASSERT_EQ(std::system(server.c_str()), 0);
  spin_for(500);
  install("http://127.0.0.1:1/");
  webkit_web_view_load_uri(webview_, ("https://127.0.0.1:" + std::to_string(port) + "/").c_str());
  // The outcome is kept instead of asserted here, because a failed ASSERT returns at once and
  // would skip killing the server and removing the folder.
  bool shown = spin_until([&] { return showing_offline_page(); });
  std::string line = shown ? eval("document.querySelector('small').textContent") : "";
  std::system(("kill $(cat " + (dir / "pid").string() + ")").c_str());
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(shown);
  EXPECT_EQ(line, "کدِ خطا · error 1");
}

TEST_F(OfflinePageView, ALoadTakenOverByAnotherShowsNoOfflinePage) {
  PageServer hang(false), panel(true);
  install(panel.url());
  webkit_web_view_load_uri(webview_, hang.url("/slow").c_str());
  // Gives the first load time to reach the server that holds it, so the next one interrupts a load
  // in progress.
  spin_for(300);
  webkit_web_view_load_uri(webview_, panel.url().c_str());
  ASSERT_TRUE(spin_until([&] { return title() == "back" && !webkit_web_view_is_loading(webview_); }));
  // An offline page caused by the cancelled load could arrive late, so the title and address are
  // checked again after a pause.
  spin_for(500);
  EXPECT_EQ(title(), "back");
  EXPECT_EQ(uri(), panel.url());
  // Stopping a load is a cancellation too.
  webkit_web_view_load_uri(webview_, hang.url("/slow2").c_str());
  spin_for(300);
  webkit_web_view_stop_loading(webview_);
  spin_for(800);
  EXPECT_NE(title(), "Mirel Desk");
}

TEST_F(OfflinePageView, AWebviewWithoutItKeepsWebKitsOwnErrorPage) {
  webkit_web_view_load_uri(webview_, ("http://127.0.0.1:" + std::to_string(closed_port()) + "/").c_str());
  // Before the load gets going the view may also report that it is not loading, so at least one
  // finished load is required.
  ASSERT_TRUE(spin_until([&] { return finished_ > 0 && !webkit_web_view_is_loading(webview_); }));
  spin_for(300);
  EXPECT_NE(title(), "Mirel Desk");
  EXPECT_NE(uri(), "about:blank");
}

}  // namespace
}  // namespace velto
