// The shared folder, the device lock and the stamp on POSIX files.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "shared_signin/folder.h"
#include "lock_file.h"

namespace shared_signin {
namespace {

constexpr const char* STAMP_NAME = "signed-out-at";
// Our own takers and releasers take turns with flock on this file. Siblings never use it.
constexpr const char* TURN_NAME = "device.lock.turns";

// A turn lasts a few system calls. A taker that cannot get one soon treats the stale file as
// fresh, so its wait still ends at its time-out; a releaser waits longer, because a lock file
// left behind holds every shell up until it turns stale.
constexpr auto TAKER_TURN_WAIT = std::chrono::milliseconds(100);
constexpr auto RELEASER_TURN_WAIT = std::chrono::seconds(1);
constexpr auto TURN_POLL = std::chrono::milliseconds(1);
// Looks at one name before giving up: each look either uses the entry or sets it aside, so
// more are needed only while a sibling of this user makes new entries at the same moment.
constexpr int ENTRY_TRIES = 4;

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::chrono::system_clock::time_point mtime_of(const struct stat& st) {
  auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// What a sibling of this user makes under the protocol's names with a plain create: a regular
// file of the user with one link. Anything else was planted (another user's file from a time
// the folder was open to others, a link, a FIFO, a folder) or is still reachable by another
// name, through which someone else could write it.
bool sibling_file(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
}

// The folder opened for the *at calls, or -1 when it is missing or not our own. Other local
// users can compute its name and make it first: it is ours only when it is a real directory
// that we own. A sibling under a looser umask leaves ours open to the group or to all: it is
// made ours alone, so that nobody else can reach the files in it from now on.
int open_own_dir(const std::filesystem::path& dir) {
  int fd;
  do {
    fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
  if (ok && (st.st_mode & 07077) != 0) ok = ::fchmod(fd, st.st_mode & 0700) == 0;
  if (!ok) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Removes the entry `name`, just looked at as `now`; a folder that cannot be removed is
// renamed out of the way. True when the caller should look at the name again.
bool remove_entry(int dir_fd, const char* name, const struct stat& now) {
  if (!S_ISDIR(now.st_mode)) return ::unlinkat(dir_fd, name, 0) == 0 || errno == ENOENT;
  if (::unlinkat(dir_fd, name, AT_REMOVEDIR) == 0) return true;
  std::string aside = std::string(name) + ".aside-" + std::to_string(::getpid()) + "-" + std::to_string(now.st_ino);
  return ::renameat(dir_fd, name, dir_fd, aside.c_str()) == 0;
}

// Removes the entry `name` when it is still the one found (remove_entry). True when the
// caller should look at the name again.
bool set_aside(int dir_fd, const char* name, const struct stat& found) {
  struct stat now;
  if (::fstatat(dir_fd, name, &now, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!same_file(now, found)) return true;
  return remove_entry(dir_fd, name, now);
}

// The entry `name` found to be no sibling's file: set aside. Gives whether to look again.
bool set_aside_odd(int dir_fd, const char* name) {
  struct stat st;
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  return remove_entry(dir_fd, name, st);
}

// Our turn among the takers and releasers of this machine, or -1 after `wait`; closing the
// descriptor ends it. The turn file is made 0600 by us in our own folder, so no other user
// can ever have it open and hold a turn (the folder itself can be held open by anyone who
// opened it while a sibling's umask left it readable).
int take_turn(int dir_fd, std::chrono::steady_clock::duration wait) {
  int fd = -1;
  for (int tries = 0; tries < ENTRY_TRIES && fd < 0; ++tries) {
    fd = ::openat(dir_fd, TURN_NAME, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd >= 0) {
      struct stat st;
      if (::fstat(fd, &st) == 0 && sibling_file(st) && (st.st_mode & 077) == 0) break;
      ::close(fd);
      fd = -1;
      if (!set_aside_odd(dir_fd, TURN_NAME)) return -1;
    } else if (errno == ELOOP || errno == EISDIR) {
      if (!set_aside_odd(dir_fd, TURN_NAME)) return -1;
    } else if (errno != EINTR) {
      return -1;
    }
  }
  if (fd < 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return -1;
    }
    std::this_thread::sleep_for(TURN_POLL);
  }
  return fd;
}

}  // namespace

std::expected<void, LockError> make_shared_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);  // a failure shows below
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(LockError::Io);
  int fd = open_own_dir(dir);
  if (fd < 0) return std::unexpected(LockError::Io);
  ::close(fd);
  return {};
}

namespace detail {

LockAttempt try_create_lock_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    write_all(fd, std::to_string(::getpid()) + "\n");
    // The descriptor stays open while the lock is held: it keeps the file's identity, so
    // that a late release can tell its own file from one that a later holder created.
    return {LockTry::Taken, fd};
  }
  if (errno == EINTR) return {LockTry::Again};
  if (errno != EEXIST) return {LockTry::Failed};
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return {errno == ENOENT ? LockTry::Again : LockTry::Fresh};
  // No sibling holds the lock through an entry that it could not have made: it is set aside
  // like a stale file, whatever its time.
  if (!sibling_file(st) || lock_is_stale(mtime_of(st), std::chrono::system_clock::now())) return {LockTry::Stale};
  return {LockTry::Fresh};
}

bool delete_stale_lock_file(const std::filesystem::path& path) {
  int dir_fd = open_own_dir(path.parent_path());
  if (dir_fd < 0) return false;
  bool again = false;
  if (int turn = take_turn(dir_fd, TAKER_TURN_WAIT); turn >= 0) {
    // Looked at again in our turn: another taker may have deleted the stale file and made
    // its own since, and that one is fresh.
    std::string name = path.filename().string();
    struct stat st;
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      again = errno == ENOENT;
    } else if (!sibling_file(st)) {
      again = set_aside(dir_fd, name.c_str(), st);
    } else if (!lock_is_stale(mtime_of(st), std::chrono::system_clock::now())) {
      again = true;
    } else {
      again = ::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT;
    }
    ::close(turn);
  }
  ::close(dir_fd);
  return again;
}

std::optional<std::string> read_stamp_text(const std::filesystem::path& dir) {
  int dir_fd = open_own_dir(dir);
  if (dir_fd < 0) return std::nullopt;
  // No link is followed and a FIFO or device does not block the open; only a sibling's file is
  // read. Anything else is set aside, so that the next sign-out of a sibling, which creates the
  // stamp by name, makes a file that is read again.
  int fd;
  do {
    fd = ::openat(dir_fd, STAMP_NAME, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  struct stat st {};
  bool usable = fd >= 0 && ::fstat(fd, &st) == 0 && sibling_file(st);
  if (!usable) {
    if (fd >= 0) {
      (void)set_aside(dir_fd, STAMP_NAME, st);
    } else if (errno != ENOENT) {
      (void)set_aside_odd(dir_fd, STAMP_NAME);
    }
  }
  ::close(dir_fd);
  if (!usable) {
    if (fd >= 0) ::close(fd);
    return std::nullopt;
  }
  char buffer[MAX_STAMP_BYTES + 1];
  std::size_t have = 0;
  while (have < sizeof buffer) {
    ssize_t n = ::read(fd, buffer + have, sizeof buffer - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return std::string(buffer, have);
}

}  // namespace detail

bool refresh_device_lock(DeviceLock& lock) {
  if (!lock.active) return false;
  int fd = static_cast<int>(lock.handle);
  // Fresh first, then ours: a file refreshed while it still stands there is not taken over
  // for another 20 s.
  if (fd < 0 || ::futimens(fd, nullptr) != 0) return false;
  struct stat mine, there;
  return ::fstat(fd, &mine) == 0 && ::lstat(lock.path.c_str(), &there) == 0 && same_file(mine, there);
}

void release_device_lock(DeviceLock& lock) {
  if (!lock.active) return;
  lock.active = false;
  int fd = static_cast<int>(lock.handle);
  lock.handle = -1;
  if (fd < 0) return;
  // Without a turn a stale taker could replace the file between our look and the delete: it
  // is then left to turn stale.
  int dir_fd = open_own_dir(lock.path.parent_path());
  int turn = dir_fd >= 0 ? take_turn(dir_fd, RELEASER_TURN_WAIT) : -1;
  std::string name = lock.path.filename().string();
  struct stat mine, there;
  // While our descriptor is open no other file can have our inode, so equal identities mean
  // the file at the path is still ours and not a later holder's after a stale take-over.
  if (turn >= 0 && ::fstat(fd, &mine) == 0 && ::fstatat(dir_fd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
      same_file(mine, there))
    ::unlinkat(dir_fd, name.c_str(), 0);
  if (turn >= 0) ::close(turn);
  if (dir_fd >= 0) ::close(dir_fd);
  ::close(fd);
}

bool write_signed_out_at(const std::filesystem::path& dir, std::int64_t stamp) {
  int dir_fd = open_own_dir(dir);
  if (dir_fd < 0) return false;
  // A sibling's file is rewritten in place; any other entry is set aside and a file of our
  // own made in its place, so nothing is written through a link, into a FIFO or into a file
  // that another name or another user can reach. So is a sibling's file that group or others
  // may write: someone may hold it open from a time the folder was open to them.
  int fd = -1;
  for (int tries = 0; tries < ENTRY_TRIES && fd < 0; ++tries) {
    fd = ::openat(dir_fd, STAMP_NAME, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
      struct stat st {};
      bool usable = ::fstat(fd, &st) == 0 && sibling_file(st) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
      if (usable) break;
      ::close(fd);
      fd = -1;
      if (!set_aside(dir_fd, STAMP_NAME, st)) break;
    } else if (errno == ENOENT) {
      fd = ::openat(dir_fd, STAMP_NAME, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
      if (fd < 0 && errno != EEXIST && errno != EINTR) break;
    } else if (errno != EINTR && !set_aside_odd(dir_fd, STAMP_NAME)) {
      break;
    }
  }
  ::close(dir_fd);
  if (fd < 0) return false;
  bool ok = ::ftruncate(fd, 0) == 0 && write_all(fd, std::to_string(stamp) + "\n");
  ::close(fd);
  return ok;
}

}  // namespace shared_signin
