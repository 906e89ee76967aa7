// The sign-in tools as processes of the Windows program: their lines, streams and statuses,
// and the fail-fast end of a windowed start in this build.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>

#include "../support/win_process.h"
#include "shared_signin/folder.h"
#include "shared_signin/record.h"
#include "shared_signin/vault.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace shared_signin;

// Runs the built Windows program as a child process and checks the exit status, stdout and stderr
// of its sign-in tools. The fixture points the child at a test folder through VELTO_SIGNIN_DIR and
// clears the vault entry before and after each test. Both processes reach the same entry, which is
// how a test plants a record for the child to find. The busy case is made by taking the device
// lock in the test process first.
std::string exe() {
  return "\"" + wintest::windows_path(std::string(VELTO_BINARY_DIR) + "/src/main/" + VELTO_SHELL_EXE) + "\"";
}

struct Fixture : testing::Test {
  fs::path dir = fs::temp_directory_path() / ("tools-test-" + std::to_string(GetTickCount64()));
  // Members are initialised in the order of their declaration, so dir has to stay above env, which
  // takes its path from it.
  std::map<std::string, std::string> env{{"VELTO_SIGNIN_DIR", dir.string()}};
  // The result is dropped because there is usually no entry to delete.
  void SetUp() override { (void)vault_delete(vault_target()); }
  void TearDown() override {
    (void)vault_delete(vault_target());
    std::error_code ec;
    // The overload with an error code does not throw if the folder is missing or something in it
    // cannot be removed.
    fs::remove_all(dir, ec);
  }
  void store_record() {
    auto record = shared_record_new("user_1", "abcdefghijklmnop");
    ASSERT_TRUE(vault_store(vault_target(), shared_record_to_json(*record)));
  }
};

TEST_F(Fixture, StateQuery) {
  struct Case {
    std::string args;
    bool record;
    std::string out;
  };
  const Case cases[] = {
      {"--velto-signin-state", false, "shared sign-in: signed out\n"},
      {"--velto-signin-state", true, "shared sign-in: signed in\n"},
      {"https://app.velto.io/app/mirel-desk --velto-signin-state", true, "shared sign-in: signed in\n"},
      // Both flags: only the state query runs, the record stays.
      {"--velto-signout --velto-signin-state", true, "shared sign-in: signed in\n"},
  };
  for (const auto& c : cases) {
    (void)vault_delete(vault_target());
    if (c.record) store_record();
    auto r = wintest::run(exe() + " " + c.args, env);
    EXPECT_EQ(r.status, 0u) << c.args;
    EXPECT_EQ(r.out, c.out) << c.args;
    EXPECT_EQ(r.err, "") << c.args;
  }
  // The last case stored a record and passed both flags, so a record found here shows that the
  // sign-out did not run beside the query.
  auto still = vault_read(vault_target());
  ASSERT_TRUE(still);
  EXPECT_TRUE(*still) << "the state query removes nothing";
}

TEST_F(Fixture, SignoutWithoutRecord) {
  auto r = wintest::run(exe() + " --velto-signout", env);
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(r.out, "shared sign-in: signed out (no record)\n");
  EXPECT_EQ(r.err, "");
  // Signing out without a record still counts as a sign-out: it succeeds, leaves a time stamp and
  // gives its lock file back.
  EXPECT_GT(read_signed_out_at(dir), 0) << "the stamp is written";
  EXPECT_FALSE(fs::exists(dir / "device.lock"));
}

TEST_F(Fixture, SignoutWhileAnotherShellHoldsTheLock) {
  // Has to stay in scope while the child runs, because the child's status 2 comes from finding
  // this lock taken.
  auto held = acquire_device_lock(dir, 0s);
  ASSERT_TRUE(held);
  auto r = wintest::run(exe() + " --velto-signout", env);
  EXPECT_EQ(r.status, 2u);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "shared sign-in: sign-out failed (busy)\n");
}

TEST_F(Fixture, NoStandardHandlesStillGivesTheStatus) {
  auto r = wintest::run(exe() + " --velto-signin-state", env, false);
  // Without standard handles the exit status is what carries the answer: 0 for the query here, 2
  // for the busy sign-out below.
  EXPECT_EQ(r.status, 0u) << r.err;
  auto held = acquire_device_lock(dir, 0s);
  ASSERT_TRUE(held);
  r = wintest::run(exe() + " --velto-signout", env, false);
  EXPECT_EQ(r.status, 2u) << r.err;
}

TEST_F(Fixture, WindowedStartEndsAsAFatalError) {
  // None of these is a tool flag in its exact form, so the program goes on to its windowed start
  // and ends there.
  const char* args[] = {"", "https://app.velto.io/", "--velto-signin-state=1", "--VELTO-SIGNOUT"};
  for (const char* a : args) {
    auto r = wintest::run(exe() + " " + a, env);
    // 0xC0000409 is the status Windows reports for a process that ended itself by fail-fast.
    EXPECT_EQ(r.status, 0xC0000409u) << a;
    EXPECT_NE(r.err.find("fatal error: "), std::string::npos) << a;
    EXPECT_NE(r.err.find("no webview"), std::string::npos) << a;
    EXPECT_EQ(r.out, "") << a;
  }
}

TEST_F(Fixture, IllFormedUtf16ArgumentIsFatalBeforeAnyTool) {
  std::wstring line = wintest::widen(exe()) + L" --velto-signin-state x";
  // Takes the place of the x. The valid flag before it shows that the whole command line is
  // checked before a tool is chosen, and run_wide is needed because a narrow string could not
  // carry the lone surrogate.
  line.back() = 0xD800;  // a lone high surrogate
  auto r = wintest::run_wide(line, env);
  EXPECT_EQ(r.status, 0xC0000409u);
  EXPECT_NE(r.err.find("not well-formed UTF-16"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "") << "no tool ran";
}

}  // namespace
