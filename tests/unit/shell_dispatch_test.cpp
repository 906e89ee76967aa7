// The dispatcher's own rules: the own-page check by the sender's address, and a task that
// cannot be queued.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include "main/commands.h"
#include "signin/own_page.h"

namespace {

weft::Invoke call_from(std::string label, std::string_view address) {
  auto url = weft::parse_url(address);
  EXPECT_TRUE(url) << address;
  return weft::Invoke{"velto_app_ready", weft::Payload{nlohmann::json::object()}, weft::Window(nullptr, std::move(label)),
                      weft::Reply(nullptr), url ? *url : weft::Url{}};
}

TEST(OwnPage, JudgesTheAddressThatSentTheCall) {
  const std::string panel(velto::PANEL_URL);
  const std::string host(velto::settings::panel_host);
  struct Case { std::string label, address; bool own; };
  const Case cases[] = {
      {"main", panel, true},
      {"main", "https://" + host + ":8443/other?q#f", true},
      {"main", "HTTPS://" + host + "/", true},
      {"main", "http://" + host + "/app/mirel-desk", false},
      {"main", "https://other." + host + "/", false},
      {"main", "https://other.velto.io/page", false},
      {"main", "weft://localhost/index.html", false},
      {"main", "about:blank", false},
      {"velto-zorvat-1", panel, false},
      {"private-1", panel, false},
      {"Main", panel, false},
  };
  for (const auto& c : cases) EXPECT_EQ(velto::is_own_page(call_from(c.label, c.address)), c.own) << c.label << " " << c.address;
}

// The run time cannot start a worker when the process may make no more threads. Threads count
// against the user's process limit, which root escapes: the child gives up root first.
void dispatch_without_threads() {
  if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
  rlimit none{0, 0};
  if (setrlimit(RLIMIT_NPROC, &none) != 0) _exit(4);
  auto call = call_from("main", velto::PANEL_URL);
  call.command = "velto_window_ctl";
  velto::dispatch_command(call);
  _exit(0);
}

TEST(DispatchDeathTest, TaskThatCannotBeQueuedIsFatal) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to a user with a process limit";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(dispatch_without_threads(), "fatal error: queueing a command task failed");
}

}  // namespace
