// The update folder on Linux: owner-only, never a link, never another user's.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>

#include "process.h"
#include "update_folder.h"

namespace velto {

std::filesystem::path update_folder_path() {
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  // The lookup fails when the environment names something that is no folder, for example in
  // TMPDIR.
  if (ec) tmp = "/tmp";
  return tmp / "velto-update";
}

std::expected<void, FolderFailure> ensure_private_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  // The error code is not looked at: if a parent is still missing, the mkdir below fails and
  // reports it.
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
  // EEXIST is no failure, since the folder may be left from an earlier start; the checks below
  // decide.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(FolderFailure{FolderError::System, system_error_text(errno)});
  // Whatever holds the name, a link included, is judged by its owner first.
  struct stat ls {};
  if (::lstat(folder.c_str(), &ls) != 0)
    return std::unexpected(FolderFailure{FolderError::System, system_error_text(errno)});
  // OtherUser covers a foreign link or file too, and is the one answer that makes
  // own_update_folder try another name.
  if (ls.st_uid != ::geteuid()) return std::unexpected(FolderFailure{FolderError::OtherUser, {}});
  // Opened without following a link, so the checks and the narrowing hit the folder itself.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    // With these flags a link can give either code and a plain file gives ENOTDIR.
    if (e == ELOOP || e == ENOTDIR) return std::unexpected(FolderFailure{FolderError::NotPrivate, {}});
    return std::unexpected(FolderFailure{FolderError::System, system_error_text(e)});
  }
  struct stat st {};
  // Stays a success unless a check below fails, and each outcome passes the one close. Mode 0755
  // shares 055 with 077 and is narrowed to 0700; a folder at 0700 is left alone.
  std::expected<void, FolderFailure> result;
  if (::fstat(fd, &st) != 0)
    result = std::unexpected(FolderFailure{FolderError::System, system_error_text(errno)});
  else if (st.st_uid != ::geteuid())
    result = std::unexpected(FolderFailure{FolderError::OtherUser, {}});
  else if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0)
    result = std::unexpected(FolderFailure{FolderError::System, system_error_text(errno)});
  ::close(fd);
  return result;
}

std::expected<std::filesystem::path, FolderFailure> own_update_folder(const std::filesystem::path& preferred) {
  auto made = ensure_private_folder(preferred);
  if (made) return preferred;
  // A link or file of our own and system errors go back to the caller; only a foreign owner calls
  // for another name.
  if (made.error().error != FolderError::OtherUser) return std::unexpected(made.error());
  // The shared temporary folder lets anybody take the name first; that must not stop our updates.
  static std::mutex lock;
  // Keyed by the preferred path and kept for the whole process, so later downloads return to the
  // same folder. The mutex guards it between calls.
  static std::map<std::filesystem::path, std::filesystem::path> chosen;
  std::lock_guard hold(lock);
  // The remembered folder is checked again, and made again if it was removed. If it no longer
  // passes, a new one below takes its entry.
  if (auto it = chosen.find(preferred); it != chosen.end() && ensure_private_folder(it->second)) return it->second;
  // For user 1000 this gives "/tmp/velto-update-1000-XXXXXX"; mkdtemp overwrites the six X in
  // place with a unique ending and creates the folder with mode 0700.
  std::string name = preferred.string() + "-" + std::to_string(::geteuid()) + "-XXXXXX";
  if (!::mkdtemp(name.data())) return std::unexpected(FolderFailure{FolderError::System, system_error_text(errno)});
  chosen[preferred] = name;
  return std::filesystem::path(name);
}

std::expected<std::filesystem::path, std::string> move_into_private_subfolder(const std::filesystem::path& path) {
  // Made beside the download, so both are on one file system and a plain rename can move the file.
  std::string dir = (path.parent_path() / "install-XXXXXX").string();
  if (!::mkdtemp(dir.data())) return std::unexpected(system_error_text(errno));
  std::filesystem::path moved = std::filesystem::path(dir) / path.filename();
  // A rename keeps device and inode, so the identity from create_fresh_file still fits and open
  // descriptors stay valid.
  if (::rename(path.c_str(), moved.c_str()) != 0) {
    // Saved first, as rmdir may overwrite errno.
    int e = errno;
    ::rmdir(dir.c_str());
    return std::unexpected(system_error_text(e));
  }
  return moved;
}

void move_back(const std::filesystem::path& moved, const std::filesystem::path& path) {
  // RENAME_NOREPLACE fails when a newer begin has created a file at `path`. The moved file then
  // stays in its subfolder, which is removed only once it is empty.
  if (::renameat2(AT_FDCWD, moved.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0)
    ::rmdir(moved.parent_path().c_str());
}

namespace {

// Never wait in an open: a FIFO or a device at the name answers at once.
constexpr int download_open_flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

bool is_the_download(const struct stat& st, const FileIdentity& file) {
  // A link count of 1 rules out a second name for the file. Device and inode are compared
  // together, since inode numbers repeat across file systems.
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1 &&
         FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)} == file;
}

// Opens `path` with `flags` and checks on the descriptor that it is the download `file`;
// `st` is left holding what the check saw.
std::expected<int, FileFailure> open_checked(const std::filesystem::path& path, const FileIdentity& file, int flags,
                                             struct stat& st) {
  int fd = ::open(path.c_str(), flags | download_open_flags);
  if (fd < 0) {
    const int e = errno;
    if (e == ENOENT) return std::unexpected(FileFailure{FileError::Missing, system_error_text(e)});
    // A link, a FIFO without a reader, a folder: whatever holds the name is not the download.
    struct stat ls {};
    // Only sorts the error: a regular file of ours that would not open, say for lack of
    // permission, is reported as System.
    if (::lstat(path.c_str(), &ls) == 0 && (!S_ISREG(ls.st_mode) || ls.st_uid != ::geteuid()))
      return std::unexpected(FileFailure{FileError::NotOwn, {}});
    return std::unexpected(FileFailure{FileError::System, system_error_text(e)});
  }
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(FileFailure{FileError::System, system_error_text(e)});
  }
  // Judged on the open descriptor, so a change of the name after the open cannot alter the answer.
  if (!is_the_download(st, file)) {
    ::close(fd);
    return std::unexpected(FileFailure{FileError::NotOwn, {}});
  }
  return fd;
}

}  // namespace

OpenDownload::~OpenDownload() {
  // A moved-from object holds -1, so each descriptor is closed once.
  if (fd >= 0) ::close(fd);
}

std::expected<FileIdentity, std::string> create_fresh_file(const std::filesystem::path& path) {
  // Another user's entry, left while the folder was open to others, is not ours to write.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(system_error_text(errno));
  // O_EXCL fails if anything took the name since the unlink, so a file opened here is new and
  // empty.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | download_open_flags, 0600);
  if (fd < 0) return std::unexpected(system_error_text(errno));
  struct stat st {};
  const bool known = ::fstat(fd, &st) == 0;
  // Kept before close, which may change errno.
  const int e = errno;
  ::close(fd);
  if (!known) return std::unexpected(system_error_text(e));
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::expected<void, FileFailure> append_to_download(const std::filesystem::path& path, const FileIdentity& file,
                                                    std::span<const std::uint8_t> bytes) {
  struct stat st {};
  // Each piece opens the file anew, and O_APPEND places it after the earlier ones.
  auto opened = open_checked(path, file, O_WRONLY | O_APPEND, st);
  if (!opened) return std::unexpected(opened.error());
  const int fd = *opened;
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take less than asked: of 100 bytes it may take 60, and the next round sends the
    // other 40.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return std::unexpected(FileFailure{FileError::System, system_error_text(e)});
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return std::unexpected(FileFailure{FileError::System, system_error_text(errno)});
  return {};
}

std::expected<OpenDownload, FileFailure> open_download(const std::filesystem::path& path, const FileIdentity& file) {
  struct stat st {};
  auto opened = open_checked(path, file, O_RDONLY, st);
  if (!opened) return std::unexpected(opened.error());
  OpenDownload download;
  // From here `download` owns the descriptor, and its destructor closes it.
  download.fd = *opened;
  download.size = static_cast<std::uint64_t>(st.st_size);
  return download;
}

std::expected<void, std::string> make_owner_executable(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(system_error_text(errno));
  // The mask drops the file type bits, which chmod does not take; 0600 becomes 0700.
  if (::chmod(path.c_str(), (st.st_mode & 07777) | S_IXUSR) != 0) return std::unexpected(system_error_text(errno));
  return {};
}

}  // namespace velto
