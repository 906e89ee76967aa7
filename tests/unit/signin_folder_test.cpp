#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shared_signin/folder.h"
#include "shared_signin/logout.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shared_signin::acquire_device_lock;
using shared_signin::LockError;
using shared_signin::release_device_lock;

// Sets or clears an environment variable for one test and puts it back afterwards.
struct EnvVar {
  std::string name;
  std::optional<std::string> old;
  EnvVar(std::string n, const char* value) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) old = v;
    value ? setenv(name.c_str(), value, 1) : unsetenv(name.c_str());
  }
  ~EnvVar() { old ? setenv(name.c_str(), old->c_str(), 1) : unsetenv(name.c_str()); }
};

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "signin-test-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

TEST(SigninDir, HomeHashAndRule) {
  EXPECT_EQ(shared_signin::home_hash("/home/user"), 0x09ba673du);
  EXPECT_EQ(shared_signin::home_hash(""), 0x84222325u);

  struct Case {
    const char* signin_dir;
    const char* runtime_dir;
    const char* home;
    const char* tmpdir;
    std::string expected;
  };
  const Case cases[] = {
      {nullptr, nullptr, "/home/user", "/var", "/var/velto-signin-09ba673d"},
      {nullptr, nullptr, nullptr, "/var", "/var/velto-signin-84222325"},
      {nullptr, nullptr, "/home/\xff", "/var", "/var/velto-signin-84222325"},
      {"", "", "/home/user", "/var", "/var/velto-signin-09ba673d"},
      {"", "/run/user/1", "/home/user", "/var", "/run/user/1/velto-signin-09ba673d"},
      {"/some/where", "/run/user/1", "/home/user", "/var", "/some/where"},
  };
  for (const auto& c : cases) {
    EnvVar a("VELTO_SIGNIN_DIR", c.signin_dir), b("XDG_RUNTIME_DIR", c.runtime_dir), h("HOME", c.home),
        t("TMPDIR", c.tmpdir);
    EXPECT_EQ(shared_signin::shared_signin_dir().string(), c.expected);
  }
}

TEST(SignedOutAt, StampTexts) {
  struct Case {
    std::string text;
    std::int64_t value;
  };
  const Case cases[] = {
      {" 42 \n", 42}, {"+7", 7}, {"-3", -3}, {"", 0}, {"abc", 0}, {"99999999999999999999", 0},
      {"9223372036854775807\n", INT64_MAX}, {"-9223372036854775808", INT64_MIN}, {"9223372036854775808", 0},
      {"1e3", 0}, {"+", 0}, {"-", 0}, {"+-1", 0}, {"4 2", 0}, {"\xe3\x80\x80" "12\xc2\xa0", 12}, {"12\xff", 0},
  };
  TempDir dir;
  EXPECT_EQ(shared_signin::read_signed_out_at(dir.path), 0);
  EXPECT_EQ(shared_signin::read_signed_out_at(dir.path / "missing"), 0);
  for (const auto& c : cases) {
    std::ofstream(dir.path / "signed-out-at", std::ios::binary | std::ios::trunc) << c.text;
    EXPECT_EQ(shared_signin::read_signed_out_at(dir.path), c.value) << c.text;
  }
  ASSERT_TRUE(shared_signin::write_signed_out_at(dir.path, -5));
  std::ifstream in(dir.path / "signed-out-at", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "-5\n");
}

TEST(SignoutStamp, GreaterThanEveryEarlier) {
  using shared_signin::next_signout_stamp;
  EXPECT_EQ(next_signout_stamp(5000, 1000), 5001);
  EXPECT_EQ(next_signout_stamp(1000, 5000), 5000);
  EXPECT_EQ(next_signout_stamp(0, 5000), 5000);
  EXPECT_EQ(next_signout_stamp(5000, 5000), 5001);
  EXPECT_EQ(next_signout_stamp(INT64_MAX, 5000), 5000);
}

TEST(DeviceLock, StaleRule) {
  using shared_signin::lock_is_stale;
  auto now = std::chrono::system_clock::now();
  EXPECT_FALSE(lock_is_stale(now - 20s, now));
  EXPECT_TRUE(lock_is_stale(now - 20s - 100ns, now));
  EXPECT_FALSE(lock_is_stale(now + 1h, now));
  EXPECT_FALSE(lock_is_stale(now, now));
}

TEST(DeviceLock, HoldReleaseAndTimeOut) {
  TempDir dir;
  fs::path folder = dir.path / "a" / "b";
  auto lock = acquire_device_lock(folder, 3s);
  ASSERT_TRUE(lock);
  fs::path file = folder / "device.lock";
  std::ifstream in(file);
  std::string pid;
  std::getline(in, pid);
  EXPECT_EQ(pid, std::to_string(getpid()));

  auto second = acquire_device_lock(folder, 200ms);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), LockError::TimedOut);

  release_device_lock(*lock);
  EXPECT_FALSE(fs::exists(file));
  // A second release deletes nothing, not even a later holder's file.
  auto third = acquire_device_lock(folder, 0s);
  ASSERT_TRUE(third);
  release_device_lock(*lock);
  EXPECT_TRUE(fs::exists(file));
  {
    auto moved = std::move(*third);
    EXPECT_FALSE(third->active);
  }
  EXPECT_FALSE(fs::exists(file));  // released at the end of the holder's scope
}

void age(const fs::path& file, std::chrono::seconds by) {
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= by.count();
  times[1] = times[0];
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

TEST(DeviceLock, StaleTakeOverAndLateRelease) {
  TempDir dir;
  auto first = acquire_device_lock(dir.path, 3s);
  ASSERT_TRUE(first);
  fs::path file = dir.path / "device.lock";
  age(file, 21s);
  auto second = acquire_device_lock(dir.path, 0s);
  ASSERT_TRUE(second) << "a stale lock is taken over";
  // The first holder ends late: the file is the second holder's now and stays.
  release_device_lock(*first);
  EXPECT_TRUE(fs::exists(file));
  auto third = acquire_device_lock(dir.path, 100ms);
  EXPECT_FALSE(third);
  release_device_lock(*second);
  EXPECT_FALSE(fs::exists(file));

  // A lock file left by nobody (a crashed holder) that is fresh, or dated in the future,
  // is waited for.
  std::ofstream(file) << "1\n";
  EXPECT_FALSE(acquire_device_lock(dir.path, 100ms));
  age(file, -3600s);
  EXPECT_FALSE(acquire_device_lock(dir.path, 100ms));
  age(file, 25s);
  EXPECT_TRUE(acquire_device_lock(dir.path, 100ms));
}

// A holder that refreshes keeps its lock from turning stale; one taken over learns it lost it.
TEST(DeviceLock, RefreshKeepsTheLockFreshAndTellsALostOne) {
  TempDir dir;
  fs::path file = dir.path / "device.lock";
  auto first = acquire_device_lock(dir.path, 0s);
  ASSERT_TRUE(first);
  age(file, 21s);
  EXPECT_TRUE(shared_signin::refresh_device_lock(*first));
  EXPECT_FALSE(acquire_device_lock(dir.path, 100ms)) << "fresh again after the refresh";

  age(file, 21s);
  auto second = acquire_device_lock(dir.path, 0s);
  ASSERT_TRUE(second) << "not refreshed: taken over";
  EXPECT_FALSE(shared_signin::refresh_device_lock(*first));
  EXPECT_TRUE(shared_signin::refresh_device_lock(*second));
  release_device_lock(*first);
  EXPECT_TRUE(fs::exists(file)) << "the lost lock's release leaves the new holder's file";
}

// 0: TimedOut as it should; other values name what went wrong.
int undeletable_stale_lock_outcome() {
  TempDir dir;
  fs::path file = dir.path / "device.lock";
  std::ofstream(file) << "1\n";
  age(file, 60s);
  if (chmod(dir.path.c_str(), 0500) != 0) return 10;
  auto lock = acquire_device_lock(dir.path, 300ms);
  chmod(dir.path.c_str(), 0700);
  if (lock) return 11;
  return lock.error() == LockError::TimedOut ? 0 : 12;
}

TEST(DeviceLock, UndeletableStaleLockEndsAtTimeOut) {
  if (geteuid() != 0) {
    EXPECT_EQ(undeletable_stale_lock_outcome(), 0);
    return;
  }
  // Root deletes in a read-only folder: run the case as an unprivileged user.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(20);
    setenv("TMPDIR", "/tmp", 1);
    _exit(undeletable_stale_lock_outcome());
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(DeviceLock, FolderThatCannotBeMadeIsIo) {
  TempDir dir;
  std::ofstream(dir.path / "file") << "x";
  auto lock = acquire_device_lock(dir.path / "file" / "sub", 3s);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error(), LockError::Io);
}

// Another local user, for the cases that need one.
constexpr uid_t OTHER_USER = 65534;

std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// A sibling that runs under umask 002 or 000 leaves the folder open to its group or to all; it
// is still this user's: made private, then read and used like any other.
TEST(SharedFolder, ASiblingsLooseFolderIsMadePrivateAndRead) {
  for (mode_t mode : {0775, 0777, 0770, 0755}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    fs::path folder = dir.path / "signin";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chmod(folder.c_str(), mode), 0);
    std::ofstream(folder / "signed-out-at") << "1234\n";
    ASSERT_EQ(chmod((folder / "signed-out-at").c_str(), 0664), 0);
    EXPECT_EQ(shared_signin::read_signed_out_at(folder), 1234);
    EXPECT_EQ(mode_of(folder), 0700u);
  }
}

// Entries under the protocol's names that no sibling of this user makes: each is set aside or
// replaced, never written through and never waited on. `outside` is what a link points at.
struct OddEntry {
  const char* what;
  std::function<void(const fs::path& entry, const fs::path& outside)> make;
  bool needs_root;
};

void chown_tree(const fs::path& path) {
  ASSERT_EQ(lchown(path.c_str(), OTHER_USER, OTHER_USER), 0);
  if (fs::is_directory(fs::symlink_status(path)))
    for (const auto& e : fs::directory_iterator(path)) chown_tree(e.path());
}

void future_time(const fs::path& file) {
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec += 3600;
  times[1] = times[0];
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

const std::vector<OddEntry>& odd_entries() {
  static const std::vector<OddEntry> entries = {
      {"another user's file, dated in the future",
       [](const fs::path& e, const fs::path&) {
         std::ofstream(e) << "9223372036854775807\n";
         chown_tree(e);
         future_time(e);
       },
       true},
      {"another user's non-empty folder",
       [](const fs::path& e, const fs::path&) {
         fs::create_directory(e);
         std::ofstream(e / "inside") << "x";
         chown_tree(e);
       },
       true},
      {"a non-empty folder of the user's",
       [](const fs::path& e, const fs::path&) {
         fs::create_directory(e);
         std::ofstream(e / "inside") << "x";
       },
       false},
      {"a link to a fresh file", [](const fs::path& e, const fs::path& o) { fs::create_symlink(o, e); }, false},
      {"a FIFO", [](const fs::path& e, const fs::path&) { ASSERT_EQ(mkfifo(e.c_str(), 0600), 0); }, false},
      {"a hard-linked file of the user's", [](const fs::path& e, const fs::path& o) { fs::create_hard_link(o, e); },
       false},
  };
  return entries;
}

bool is_own_single_file(const fs::path& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1;
}

// Runs `check(folder, outside)` once for each odd entry, made under `name` in a fresh shared
// folder, with `outside` a file holding `outside_text` that an entry may point at.
void for_each_odd_entry(const char* name, const char* outside_text,
                        const std::function<void(const fs::path& folder, const fs::path& outside)>& check) {
  for (const auto& odd : odd_entries()) {
    SCOPED_TRACE(odd.what);
    if (odd.needs_root && geteuid() != 0) continue;
    TempDir dir;
    fs::path folder = dir.path / "signin", outside = dir.path / "outside";
    fs::create_directory(folder);
    std::ofstream(outside) << outside_text;
    odd.make(folder / name, outside);
    check(folder, outside);
  }
}

TEST(SharedFolder, AnOddStampIsReadAsNoneAndReplaced) {
  for_each_odd_entry("signed-out-at", "9223372036854775807\n", [](const fs::path& folder, const fs::path& outside) {
    EXPECT_EQ(shared_signin::read_signed_out_at(folder), 0);
    EXPECT_TRUE(shared_signin::write_signed_out_at(folder, 42));
    EXPECT_TRUE(is_own_single_file(folder / "signed-out-at"));
    EXPECT_EQ(shared_signin::read_signed_out_at(folder), 42);
    EXPECT_EQ(read_text(outside), "9223372036854775807\n") << "written through";
  });
}

// A stamp that a sibling under umask 002 made is open to its group, and a group member may have
// opened it while the folder was open too: the next sign-out leaves that descriptor on a file
// that no longer counts.
TEST(SharedFolder, AStampOpenToOthersIsReplacedAtTheNextSignOut) {
  TempDir dir;
  fs::path folder = dir.path / "signin", stamp = folder / "signed-out-at";
  fs::create_directory(folder);
  std::ofstream(stamp) << "1000\n";
  ASSERT_EQ(chmod(stamp.c_str(), 0664), 0);
  int held = open(stamp.c_str(), O_WRONLY);
  ASSERT_GE(held, 0);
  EXPECT_TRUE(shared_signin::write_signed_out_at(folder, 2000));
  EXPECT_EQ(mode_of(stamp), 0600u);
  ASSERT_EQ(pwrite(held, "9223372036854775807\n", 20, 0), 20);
  close(held);
  EXPECT_EQ(shared_signin::read_signed_out_at(folder), 2000);
}

TEST(DeviceLock, AnOddLockFileIsSetAsideNotWaitedOn) {
  for_each_odd_entry("device.lock", "keep\n", [](const fs::path& folder, const fs::path& outside) {
    fs::path file = folder / "device.lock";
    auto lock = acquire_device_lock(folder, 1s);
    ASSERT_TRUE(lock) << shared_signin::to_text(lock.error());
    EXPECT_TRUE(is_own_single_file(file));
    EXPECT_EQ(read_text(outside), "keep\n") << "written through";
    release_device_lock(*lock);
    EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
  });
}

// Takers take turns on a file of their own next to the lock; one planted there while the folder
// was open to others holds up no stale take-over either.
TEST(DeviceLock, AnOddTurnFileHoldsUpNoTakeOver) {
  for_each_odd_entry("device.lock.turns", "keep\n", [](const fs::path& folder, const fs::path& outside) {
    fs::path file = folder / "device.lock";
    std::ofstream(file) << "1\n";
    age(file, 30s);
    auto lock = acquire_device_lock(folder, 1s);
    EXPECT_TRUE(lock) << "the stale lock was not taken over";
    EXPECT_EQ(read_text(outside), "keep\n") << "written through";
  });
}

// A folder that a sibling made under umask 022 can be opened by every local user, and one who
// opened it keeps it open after it was made private. Nothing of theirs may hold up a taker.
TEST(DeviceLock, AnotherUserHoldingTheFolderOpenHoldsUpNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs a second user";
  TempDir dir;
  ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
  fs::path folder = dir.path / "signin";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    if (setgid(OTHER_USER) != 0 || setuid(OTHER_USER) != 0) _exit(1);
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(2);
    (void)!write(ready[1], "r", 1);
    sleep(8);
    _exit(0);
  }
  struct Reap {
    pid_t pid;
    ~Reap() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reap{holder};
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the other user could not hold the folder";

  // A crashed holder's stale file, taken over; then a plain take and release.
  std::ofstream(folder / "device.lock") << "1\n";
  age(folder / "device.lock", 30s);
  auto started = std::chrono::steady_clock::now();
  {
    auto lock = acquire_device_lock(folder, 3s);
    ASSERT_TRUE(lock);
  }
  {
    auto lock = acquire_device_lock(folder, 3s);
    ASSERT_TRUE(lock);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_FALSE(fs::exists(folder / "device.lock"));
}

TEST(SigninError, Texts) {
  using shared_signin::NetError;
  using shared_signin::SigninError;
  using shared_signin::to_text;
  EXPECT_STREQ(to_text(SigninError::Busy), "busy");
  EXPECT_STREQ(to_text(SigninError::Refused), "refused");
  EXPECT_STREQ(to_text(SigninError::NoVault), "no-vault");
  EXPECT_STREQ(to_text(SigninError::Unavailable), "unavailable");
  EXPECT_STREQ(to_text(SigninError::BadReply), "bad-reply");
  EXPECT_STREQ(to_text(SigninError::BadToken), "bad-token");
  EXPECT_STREQ(to_text(SigninError::BadTicket), "bad-ticket");
  EXPECT_EQ(shared_signin::signin_error(NetError::Refused), SigninError::Refused);
  EXPECT_EQ(shared_signin::signin_error(NetError::Unavailable), SigninError::Unavailable);
  EXPECT_EQ(shared_signin::signin_error(NetError::BadReply), SigninError::BadReply);
}

}  // namespace
