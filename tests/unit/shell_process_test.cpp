// Child processes: real programs, real pipes, real reaping.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fstream>
#include <thread>

#include "main/process.h"

namespace {

using velto::ProcessSpec;
using velto::Stdio;

// Runs real child programs through run_and_wait and spawn_detached and compares the outcome with
// what the given shell commands must produce. The waiting tests read the status and both captured
// streams from the result; the detached tests watch the program through files in a temporary
// folder named after the process id. The executable test depends on APPIMAGE and APPDIR, so it
// clears both before its first check and again at its end.
TEST(RunAndWait, CapturesOutputAndStatusWithArgumentsVerbatim) {
  // The second "sh" becomes $0 and the four texts after it $1 to $4. printf repeats its format for
  // each of them, so the empty one still adds a bar. A further round of shell parsing would split
  // "a b", expand the star and $HOME, or lose the empty argument.
  auto r = velto::run_and_wait({.argv = {"sh", "-c", "printf '%s|' \"$@\"; echo oops >&2; exit 3", "sh", "a b", "*", "$HOME", ""},
                                .out = Stdio::Capture, .err = Stdio::Capture});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 3);
  EXPECT_EQ(r->out, "a b|*|$HOME||");
  EXPECT_EQ(r->err, "oops\n");
}

TEST(RunAndWait, LargeOutputOnBothStreams) {
  // Each amount is larger than the usual 64 KiB pipe buffer, and stderr starts after stdout is
  // done. A parent that waited for the end of stdout before reading stderr would hang, because the
  // child blocks on the full stderr pipe with stdout still open.
  auto r = velto::run_and_wait({.argv = {"sh", "-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"},
                                .out = Stdio::Capture, .err = Stdio::Capture});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out.size(), 300000u);
  EXPECT_EQ(r->err.size(), 300000u);
}

TEST(RunAndWait, SignalAndMissingProgram) {
  auto killed = velto::run_and_wait({.argv = {"sh", "-c", "kill -9 $$"}});
  ASSERT_TRUE(killed);
  // A child ended by a signal has no exit code; -1 lies outside the range 0 to 255 that a normal
  // exit can give.
  EXPECT_EQ(killed->status, -1);
  auto missing = velto::run_and_wait({.argv = {"velto-no-such-program-xyz"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), velto::system_error_text(ENOENT));
  auto missing_path = velto::run_and_wait({.argv = {"/nonexistent/prog"}});
  ASSERT_FALSE(missing_path);
  EXPECT_EQ(missing_path.error(), "No such file or directory (os error 2)");
}

TEST(SpawnDetached, StartsWithoutWaitingAndLeavesNoChild) {
  auto dir = std::filesystem::temp_directory_path() / ("shell_spawn_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto marker = dir / "done";
  auto go = dir / "go";
  // The program waits for a file that is made only after spawn_detached has returned.
  const char* script =
      "i=0; while [ ! -e \"$3\" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done;"
      "if [ -e \"$3\" ]; then echo \"$1\" > \"$2\"; else echo waited > \"$2\"; fi";
  auto r = velto::spawn_detached({.argv = {"sh", "-c", script, "sh", "x y", marker.string(), go.string()}});
  ASSERT_TRUE(r) << r.error();
  // Releases the script's loop, which polls 200 times at 0.05 s, about 10 s. Had spawn_detached
  // waited for the program, the loop would have run out first and the marker would say "waited".
  std::ofstream(go) << "";
  // The program is not our child: nothing is left for us to reap, now or later.
  int status;
  // With no child at all, waitpid gives -1 and ECHILD. A child still running would give 0, and an
  // ended one its process id.
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  for (int i = 0; i < 400 && !std::filesystem::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The shell creates the marker when it opens the redirection, before echo writes, so existence
  // alone does not mean that the line is there.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::ifstream in(marker);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "x y");
  std::filesystem::remove_all(dir);
}

TEST(SpawnDetached, ReportsStartFailure) {
  auto r = velto::spawn_detached({.argv = {"velto-no-such-program-xyz"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), velto::system_error_text(ENOENT));
  auto dir = std::filesystem::temp_directory_path() / ("shell_noexec_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Created without an execute bit, which makes exec fail with EACCES even for root.
  std::ofstream(dir / "f") << "x";
  auto denied = velto::spawn_detached({.argv = {(dir / "f").string()}});
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), velto::system_error_text(EACCES));
  std::filesystem::remove_all(dir);
}

TEST(CurrentExecutable, TheImageOnlyWhenRunningFromIt) {
  ::unsetenv("APPIMAGE");
  ::unsetenv("APPDIR");
  auto self = velto::current_executable();
  ASSERT_TRUE(self);
  EXPECT_EQ(std::filesystem::path(*self).filename(), "shell_process_test");
  const std::string dir = std::filesystem::path(*self).parent_path().string();
  struct Case {
    const char* appimage;
    std::optional<std::string> appdir;
    std::string expected;
  };
  const Case cases[] = {
      // A variable left behind by a parent that ran from an image names nothing of ours.
      {"/bin/sh", std::nullopt, *self},
      {"/bin/sh", "", *self},
      {"/bin/sh", "/nonexistent-mount", *self},
      {"/bin/sh", dir.substr(0, dir.size() - 1), *self},  // a prefix of the name, not a folder above
      {"/bin/sh", dir, "/bin/sh"},
      {"/bin/sh", dir + "/", "/bin/sh"},
      {"/bin/sh", std::filesystem::path(dir).parent_path().string(), "/bin/sh"},
      {"/nonexistent/app.AppImage", dir, *self},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.appimage) + " under " + c.appdir.value_or("(unset)"));
    ::setenv("APPIMAGE", c.appimage, 1);
    // Unset and empty are separate cases, so nullopt removes the variable instead of setting it to
    // an empty text.
    if (c.appdir)
      ::setenv("APPDIR", c.appdir->c_str(), 1);
    else
      ::unsetenv("APPDIR");
    EXPECT_EQ(velto::current_executable(), c.expected);
  }
  ::unsetenv("APPIMAGE");
  ::unsetenv("APPDIR");
}

TEST(SystemErrorText, Form) { EXPECT_EQ(velto::system_error_text(ENOENT), "No such file or directory (os error 2)"); }

}  // namespace
