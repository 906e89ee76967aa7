// The device lock between real processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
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

// A sibling shell built elsewhere, as plain as the shared protocol allows (its "rounds"
// command): per round it reads a byte from fd `go`, waits for the file "go-<round>", takes the
// lock, counts like the children below, and writes a byte to fd `done` ('1': two holders at
// once, '2': lock not taken).
const char* const SIBLING = VELTO_SOURCE_DIR "/tests/support/sibling_lock.py";

// One round of a child: wait for the go byte, take the lock once, count inside it.
char stale_round(const fs::path& dir) {
  fs::path inside = dir / "inside", counter = dir / "counter";
  auto lock = shared_signin::acquire_device_lock(dir / "shared", 3s);
  if (!lock) return '2';
  int mark = ::open(inside.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (mark < 0) return '1';
  ::close(mark);
  std::int64_t n = read_counter(counter);
  usleep(3000);  // long enough for a second holder to walk in
  std::ofstream(counter, std::ios::trunc) << n + 1;
  ::unlink(inside.c_str());
  return '0';
}

// N takers meet one stale lock file at the same moment, K times over; with `sibling` one of
// them is the plain sibling above, under `sibling_umask` when given (it then made the folder,
// open to its group, and its lock files are 0664). Each round they wake on a byte from a pipe, then spin until
// the start (a shared counter; a file for the sibling), so that they leave the start line
// within microseconds. Every round each taker gets the lock once, alone.
void stale_takers(int takers, int rounds, bool sibling, const char* sibling_umask = nullptr) {
  TempDir dir;
  fs::create_directory(dir.path / "shared", dir.path);
  if (sibling_umask) {
    ASSERT_EQ(chmod((dir.path / "shared").c_str(), 0777 & ~std::stoi(sibling_umask, nullptr, 8)), 0);
  }
  std::ofstream(dir.path / "counter") << 0;
  // One start pipe per taker: a fast one cannot take a slow one's byte.
  std::vector<std::array<int, 2>> go(takers);
  int done[2];
  for (auto& p : go) ASSERT_EQ(pipe(p.data()), 0);
  ASSERT_EQ(pipe(done), 0);
  auto* start_line = static_cast<std::atomic<int>*>(
      mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(start_line, MAP_FAILED);
  new (start_line) std::atomic<int>(0);
  // Children left behind by a failed assertion are ended with the test.
  struct Children {
    std::vector<pid_t> pids;
    ~Children() {
      for (pid_t pid : pids) kill(pid, SIGKILL);
      for (pid_t pid : pids) waitpid(pid, nullptr, 0);
    }
  } children;
  auto& pids = children.pids;
  for (int c = 0; c < takers; ++c) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (sibling && c == 0) {
        std::string args[] = {dir.path.string(), std::to_string(go[c][0]), std::to_string(done[1]), std::to_string(rounds)};
        execlp("python3", "python3", SIBLING, "rounds", args[0].c_str(), args[1].c_str(), args[2].c_str(), args[3].c_str(),
               sibling_umask, nullptr);
        _exit(127);
      }
      for (int r = 0; r < rounds; ++r) {
        char ready;
        if (read(go[c][0], &ready, 1) != 1) _exit(3);
        while (start_line->load() <= r) {
        }
        char byte = stale_round(dir.path);
        if (write(done[1], &byte, 1) != 1) _exit(3);
      }
      _exit(0);
    }
    pids.push_back(pid);
  }
  fs::path file = dir.path / "shared" / "device.lock";
  int overlaps = 0, missed = 0;
  for (int r = 0; r < rounds; ++r) {
    // A crashed holder's file, 30 s old; then every taker starts at once.
    std::ofstream(file) << "999999\n";
    struct timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 30;
    times[1] = times[0];
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    for (auto& p : go) ASSERT_EQ(write(p[1], "g", 1), 1);
    usleep(5000);  // all of them at the start line
    std::ofstream(dir.path / ("go-" + std::to_string(r)));
    start_line->store(r + 1);
    for (int c = 0; c < takers; ++c) {
      char byte = 0;
      ASSERT_EQ(read(done[0], &byte, 1), 1) << "a taker ended early";
      overlaps += byte == '1';
      missed += byte == '2';
    }
    ASSERT_FALSE(fs::exists(file)) << "round " << r;
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  pids.clear();
  munmap(start_line, sizeof(std::atomic<int>));
  EXPECT_EQ(overlaps, 0) << "rounds with two holders at once";
  EXPECT_EQ(missed, 0);
  EXPECT_EQ(read_counter(dir.path / "counter"), takers * rounds) << "lost updates";
}

TEST(DeviceLockProcesses, SimultaneousStaleTakersNeverOverlap) {
  for (auto [takers, rounds] : {std::pair{3, 100}, std::pair{12, 30}}) {
    SCOPED_TRACE(takers);
    stale_takers(takers, rounds, false);
  }
}

TEST(DeviceLockProcesses, SimultaneousStaleTakersWithASiblingNeverOverlap) { stale_takers(12, 30, true); }

TEST(DeviceLockProcesses, SimultaneousStaleTakersWithASiblingUnderALooseUmaskNeverOverlap) {
  for (const char* umask : {"002", "000"}) {
    SCOPED_TRACE(umask);
    stale_takers(12, 10, true, umask);
  }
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
