// The device lock between real processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "shared_signin/folder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "signin-lock-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

std::int64_t read_counter(const fs::path& file) {
  std::ifstream in(file);
  std::int64_t n = 0;
  in >> n;
  return n;
}

// Child body: takes the lock `rounds` times; inside, marks its presence exclusively and
// bumps the counter with a read, a pause and a write. 0 on success.
int contend(const fs::path& dir, int rounds) {
  fs::path inside = dir / "inside", counter = dir / "counter";
  for (int i = 0; i < rounds; ++i) {
    auto lock = shared_signin::acquire_device_lock(dir / "shared", 20s);
    if (!lock) return 2;
    int mark = ::open(inside.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (mark < 0) return 1;  // somebody else is inside
    ::close(mark);
    std::int64_t n = read_counter(counter);
    usleep(200);
    std::ofstream(counter, std::ios::trunc) << n + 1;
    ::unlink(inside.c_str());
  }
  return 0;
}

TEST(DeviceLockProcesses, NeverOverlapAndLoseNoUpdate) {
  TempDir dir;
  const int children = 8, rounds = 40;
  std::vector<pid_t> pids;
  for (int c = 0; c < children; ++c) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(contend(dir.path, rounds));
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: two holders at once, 2: lock not taken";
  }
  EXPECT_EQ(read_counter(dir.path / "counter"), children * rounds);
  EXPECT_FALSE(fs::exists(dir.path / "shared" / "device.lock"));
}

TEST(DeviceLockProcesses, LockOfADeadHolderIsTakenOverWhenStale) {
  TempDir dir;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto lock = shared_signin::acquire_device_lock(dir.path, 3s);
    _exit(lock ? 0 : 1);  // ends without releasing, like a crash
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  fs::path file = dir.path / "device.lock";
  ASSERT_TRUE(fs::exists(file));
  std::ifstream in(file);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, std::to_string(pid));

  EXPECT_FALSE(shared_signin::acquire_device_lock(dir.path, 100ms)) << "fresh: waited for";
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= 21;
  times[1] = times[0];
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  auto lock = shared_signin::acquire_device_lock(dir.path, 100ms);
  ASSERT_TRUE(lock);
  std::ifstream again(file);
  std::getline(again, text);
  EXPECT_EQ(text, std::to_string(getpid()));
}

}  // namespace
