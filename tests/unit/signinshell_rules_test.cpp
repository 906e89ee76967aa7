// The pure rules of the shell's sign-in side: the switch, the stamp raise, the fallback texts,
// the log line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "signin/log.h"
#include "signin/signin.h"
#include "signin/start.h"
#include "signin/state.h"

namespace velto {
namespace {

TEST(SigninSwitch, ValueTable) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  const Case cases[] = {
      {std::nullopt, true},
      {"", true},
      {"1", true},
      {"00", true},
      {"false", true},
      {"off", true},
      {"no", true},
      {"0x", true},
      {"0 0", true},
      {"0", false},
      {" 0", false},
      {"0 ", false},
      {"\t0\n", false},
      {"\r\n 0 \t\v\f", false},
      {"\xC2\xA0" "0" "\xE2\x80\x83", false},  // no-break space and em space are white space
      {"\xE3\x80\x80" "0", false},             // ideographic space
      {"\xE2\x80\x8B" "0", true},               // zero-width space is not white space
      {"\xFF" "0", true},                       // not UTF-8: on
      {"0\xC3", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? "\"" + *c.value + "\"" : "unset");
    EXPECT_EQ(signin_switch_on(c.value ? std::optional<std::string_view>(*c.value) : std::nullopt), c.on);
  }
}

TEST(SigninSwitch, ReadsTheEnvironmentAtEveryCall) {
  ::unsetenv("VELTO_SHARED_SIGNIN");
  EXPECT_TRUE(shared_signin_enabled());
  ::setenv("VELTO_SHARED_SIGNIN", " 0\n", 1);
  EXPECT_FALSE(shared_signin_enabled());
  ::setenv("VELTO_SHARED_SIGNIN", "off", 1);
  EXPECT_TRUE(shared_signin_enabled());
  ::unsetenv("VELTO_SHARED_SIGNIN");
}

TEST(StampRaise, RaisesOnlyToAGreaterStamp) {
  constexpr auto MIN = std::numeric_limits<std::int64_t>::min();
  constexpr auto MAX = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t held, stamp;
    bool newer;
    std::int64_t after;
  };
  const Case cases[] = {
      {0, 0, false, 0},       {0, 5, true, 5},       {5, 5, false, 5},    {5, 3, false, 5},
      {5, 0, false, 5},       {0, -3, false, 0},     {-3, -1, true, -1},  {-3, -7, false, -3},
      {MIN, MIN, false, MIN}, {MIN, MAX, true, MAX}, {MAX, 0, false, MAX}, {MAX - 1, MAX, true, MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.held) + " <- " + std::to_string(c.stamp));
    std::atomic<std::int64_t> cell{c.held};
    EXPECT_EQ(raise_stamp(cell, c.stamp), c.newer);
    EXPECT_EQ(cell.load(), c.after);
  }
}

// Watcher, focus handler and forget may meet one new stamp at once: one of them acts.
TEST(StampRaise, ConcurrentRaisersOfOneStampHaveOneWinner) {
  constexpr int THREADS = 8;
  constexpr int ROUNDS = 2000;
  std::atomic<std::int64_t> cell{0};
  std::vector<std::atomic<int>> winners(ROUNDS);
  std::barrier sync(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < ROUNDS; ++round) {
        sync.arrive_and_wait();
        if (raise_stamp(cell, 1000 + round)) winners[round].fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int round = 0; round < ROUNDS; ++round) ASSERT_EQ(winners[round].load(), 1) << "round " << round;
  EXPECT_EQ(cell.load(), 1000 + ROUNDS - 1);
}

TEST(StartFallbackText, EachReasonHasItsText) {
  EXPECT_EQ(to_text(StartFallback::NoRecord), "no-record");
  EXPECT_EQ(to_text(StartFallback::Refused), "refused");
  EXPECT_EQ(to_text(StartFallback::Offline), "offline");
  EXPECT_EQ(to_text(StartFallback::Busy), "busy");
  EXPECT_EQ(to_text(StartFallback::NoVault), "no-vault");
}

// Runs `fn` with standard error going to a file and gives what was written there.
template <class F>
std::string captured_stderr(F fn) {
  char path[] = "/tmp/signinshell-log-XXXXXX";
  int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  std::fflush(stderr);
  int saved = ::dup(2);
  ::dup2(fd, 2);
  fn();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(fd);
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  ::unlink(path);
  return text.str();
}

TEST(SigninLog, OneWholeLinePerCall) {
  std::string out = captured_stderr([] {
    signin_log("start: shared session \xE2\x86\x92 ticket hand-off");
    signin_log("mint: busy");
  });
  EXPECT_EQ(out, "[velto-signin] start: shared session \xE2\x86\x92 ticket hand-off\n[velto-signin] mint: busy\n");
}

TEST(SigninLog, LinesFromManyThreadsStayWhole) {
  std::string out = captured_stderr([] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([] {
        for (int i = 0; i < 200; ++i) signin_log("forget: this app clears its cookies now");
      });
    for (auto& t : threads) t.join();
  });
  std::istringstream lines(out);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ASSERT_EQ(line, "[velto-signin] forget: this app clears its cookies now");
    ++count;
  }
  EXPECT_EQ(count, 8 * 200);
}

// A windowed start has no standard error: the line is dropped and the process goes on.
}  // namespace
}  // namespace velto
