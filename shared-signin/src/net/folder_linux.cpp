// The device lock and the stamp writer on POSIX files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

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

}  // namespace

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
  if (::stat(path.c_str(), &st) == 0 && lock_is_stale(mtime_of(st), std::chrono::system_clock::now()))
    return {LockTry::Stale};
  return {LockTry::Fresh};
}

bool delete_stale_lock_file(const std::filesystem::path& path) {
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

}  // namespace detail

void release_device_lock(DeviceLock& lock) {
  if (!lock.active) return;
  lock.active = false;
  int fd = static_cast<int>(lock.handle);
  lock.handle = -1;
  struct stat mine, there;
  // While our descriptor is open no other file can have our inode, so equal identities mean
  // the file at the path is still ours and not a later holder's after a stale take-over.
  if (fd >= 0 && ::fstat(fd, &mine) == 0 && ::stat(lock.path.c_str(), &there) == 0 && mine.st_dev == there.st_dev &&
      mine.st_ino == there.st_ino)
    ::unlink(lock.path.c_str());
  if (fd >= 0) ::close(fd);
}

bool write_signed_out_at(const std::filesystem::path& dir, std::int64_t stamp) {
  std::filesystem::path path = dir / "signed-out-at";
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  bool ok = write_all(fd, std::to_string(stamp) + "\n");
  ::close(fd);
  return ok;
}

}  // namespace shared_signin
