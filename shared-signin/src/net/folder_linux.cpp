// The shared folder, the device lock and the stamp on POSIX files.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "shared_signin/folder.h"
#include "lock_file.h"

namespace shared_signin {
namespace {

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

// Other local users can compute the folder's name and make it first: a folder is ours only
// when it is a real directory that we own and nobody else may write into.
bool own_private_dir(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The folder opened for the *at calls, or -1 when it is missing or not our own.
int open_own_dir(const std::filesystem::path& dir) {
  int fd;
  do {
    fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !own_private_dir(st)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Takers and releasers of this machine take turns on the folder while they look at the lock
// file and delete it; siblings that do not take part only ever see the file itself.
bool take_turn(int dir_fd) {
  while (::flock(dir_fd, LOCK_EX) != 0)
    if (errno != EINTR) return false;
  return true;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

std::expected<void, LockError> make_shared_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);  // a failure shows below
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(LockError::Io);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(LockError::Io);
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
  // A sibling of ours that made the folder under a looser umask left it group-writable: it is
  // still ours, so it is closed, not refused.
  if (ok && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    ok = ::fchmod(fd, st.st_mode & 07777 & ~static_cast<mode_t>(S_IWGRP | S_IWOTH)) == 0;
  ::close(fd);
  if (!ok) return std::unexpected(LockError::Io);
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
  if (::lstat(path.c_str(), &st) == 0 && lock_is_stale(mtime_of(st), std::chrono::system_clock::now()))
    return {LockTry::Stale};
  return {LockTry::Fresh};
}

bool delete_stale_lock_file(const std::filesystem::path& path) {
  int dir_fd = open_own_dir(path.parent_path());
  if (dir_fd < 0) return false;
  bool again = false;
  if (take_turn(dir_fd)) {
    // Looked at again in our turn: another taker may have deleted the stale file and made
    // its own since, and that one is fresh.
    std::string name = path.filename().string();
    struct stat st;
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      again = errno == ENOENT;
    } else if (!lock_is_stale(mtime_of(st), std::chrono::system_clock::now())) {
      again = true;
    } else {
      again = ::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT;
    }
  }
  ::close(dir_fd);  // ends the turn
  return again;
}

std::optional<std::string> read_stamp_text(const std::filesystem::path& dir) {
  int dir_fd = open_own_dir(dir);
  if (dir_fd < 0) return std::nullopt;
  // No link is followed and a FIFO or device does not block the open; only a regular file is read.
  int fd;
  do {
    fd = ::openat(dir_fd, "signed-out-at", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  ::close(dir_fd);
  if (fd < 0) return std::nullopt;
  struct stat st;
  // Another user's file can stand here only from a time the folder was open to others.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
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
  int dir_fd = open_own_dir(lock.path.parent_path());
  if (dir_fd >= 0) (void)take_turn(dir_fd);
  struct stat mine, there;
  // While our descriptor is open no other file can have our inode, so equal identities mean
  // the file at the path is still ours and not a later holder's after a stale take-over.
  if (::fstat(fd, &mine) == 0 && ::lstat(lock.path.c_str(), &there) == 0 && same_file(mine, there))
    ::unlink(lock.path.c_str());
  if (dir_fd >= 0) ::close(dir_fd);
  ::close(fd);
}

bool write_signed_out_at(const std::filesystem::path& dir, std::int64_t stamp) {
  int dir_fd = open_own_dir(dir);
  if (dir_fd < 0) return false;
  auto open_stamp = [dir_fd](int extra) {
    int fd;
    do {
      fd = ::openat(dir_fd, "signed-out-at", O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | extra,
                    0600);
    } while (fd < 0 && errno == EINTR);
    return fd;
  };
  int fd = open_stamp(0);
  struct stat st;
  // Another user's stamp, left from a time the folder was open to others, is read by no shell of
  // this user: it is replaced by one of our own rather than written into.
  if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid != ::geteuid()) {
    ::close(fd);
    fd = ::unlinkat(dir_fd, "signed-out-at", 0) == 0 ? open_stamp(O_EXCL) : -1;
  }
  ::close(dir_fd);
  if (fd < 0) return false;
  // Truncated only once it is known to be a regular file: a FIFO or device is left alone.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) == 0 &&
            write_all(fd, std::to_string(stamp) + "\n");
  ::close(fd);
  return ok;
}

}  // namespace shared_signin
