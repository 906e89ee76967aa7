// The parts of the sign-in jobs that end before any server or keyring is reached: the text
// checks and the device lock. Real files in a real folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "shared_signin/folder.h"
#include "signin/jobs.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using shared_signin::SigninError;

class SigninJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/signinshell-jobs-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    root_ = templ;
    dir_ = root_ / "shared";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Runs `fn`, capturing what it writes to standard error.
  template <class F>
  std::string log_of(F fn) {
    fs::path file = root_ / "stderr";
    std::FILE* out = std::fopen(file.c_str(), "w");
    std::fflush(stderr);
    int saved = ::dup(2);
    ::dup2(::fileno(out), 2);
    fn();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    std::fclose(out);
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path root_, dir_;
};

TEST_F(SigninJobs, BlankTextsAreRefusedWithoutTakingTheLock) {
  struct Case {
    const char* what;
    JobResult (*job)(fs::path, std::string);
    std::string text;
    SigninError error;
    const char* log;
  };
  const Case cases[] = {
      {"mint, spaces", mint_job, "   ", SigninError::BadToken, "[velto-signin] mint: bad-token\n"},
      {"mint, empty", mint_job, "", SigninError::BadToken, "[velto-signin] mint: bad-token\n"},
      {"mint, unicode blanks", mint_job, "\t\xC2\xA0\n", SigninError::BadToken, "[velto-signin] mint: bad-token\n"},
      {"share, spaces", adopt_job, " \r\n", SigninError::BadTicket, "[velto-signin] adopt: bad-ticket\n"},
      {"share, empty", adopt_job, "", SigninError::BadTicket, "[velto-signin] adopt: bad-ticket\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    JobResult result;
    std::string log = log_of([&] { result = c.job(dir_, c.text); });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(log, c.log);
    EXPECT_FALSE(fs::exists(dir_ / "device.lock"));
    EXPECT_FALSE(fs::exists(dir_)) << "nothing is created for a blank text";
  }
}

// Another holder keeps the lock: every job gives up with "busy" after the time-out and leaves
// the holder's lock file in place.
TEST_F(SigninJobs, HeldLockMakesEveryJobBusy) {
  auto held = shared_signin::acquire_device_lock(dir_, std::chrono::seconds(1));
  ASSERT_TRUE(held.has_value());
  struct Case {
    const char* what;
    std::function<JobResult()> run;
    const char* log;
  };
  const Case cases[] = {
      {"mint", [&] { return mint_job(dir_, "access-token-from-page"); }, "[velto-signin] mint: busy\n"},
      {"share", [&] { return adopt_job(dir_, "ticket-from-page-0123456789"); }, "[velto-signin] adopt: busy\n"},
      {"forget", [&] { return forget_job(dir_); }, "[velto-signin] forget: busy\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    JobResult result;
    std::string log = log_of([&] { result = c.run(); });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), SigninError::Busy);
    EXPECT_EQ(log, c.log);
    EXPECT_TRUE(fs::exists(dir_ / "device.lock"));
    EXPECT_FALSE(fs::exists(dir_ / "signed-out-at")) << "a busy forget writes no stamp";
  }
}

// A folder that cannot be created is an I/O failure of the lock: "busy" as well, at once.
TEST_F(SigninJobs, UnusableFolderIsBusy) {
  std::ofstream(root_ / "file") << "x";
  JobResult result;
  std::string log = log_of([&] { result = mint_job(root_ / "file" / "shared", "token"); });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), SigninError::Busy);
  EXPECT_EQ(log, "[velto-signin] mint: busy\n");
}

}  // namespace
}  // namespace velto
