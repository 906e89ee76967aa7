// The device lock and the stamp writer on Windows files.
#include <windows.h>

#include <cstdint>
#include <string>
#include <system_error>

#include "shared_signin/folder.h"
#include "lock_file.h"

namespace shared_signin {
namespace {

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

void write_all(HANDLE file, std::string_view text) {
  while (!text.empty()) {
    DWORD n = 0;
    if (!WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &n, nullptr) || n == 0) return;
    text.remove_prefix(n);
  }
}

std::chrono::system_clock::time_point from_filetime(FILETIME ft) {
  // 100 ns ticks since 1601-01-01.
  auto ticks = static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  auto since_1970 = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>(ticks - 116444736000000000LL);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since_1970));
}

// What stands at `path` after a create-new that failed because something is there.
detail::LockTry look_at(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
    // A folder is no holder's lock file: never stale and never deleted, so it is waited for
    // until the time-out.
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return detail::LockTry::Fresh;
    return lock_is_stale(from_filetime(data.ftLastWriteTime), std::chrono::system_clock::now())
               ? detail::LockTry::Stale
               : detail::LockTry::Fresh;
  }
  DWORD error = GetLastError();
  if (error == ERROR_FILE_NOT_FOUND) return detail::LockTry::Again;
  // A time that cannot be read is never stale (a file being deleted lands here too).
  return detail::LockTry::Fresh;
}

}  // namespace

namespace detail {

LockAttempt try_create_lock_file(const std::filesystem::path& path) {
  // A second try only for a denial whose file vanished in between (see below).
  for (int tries = 0; tries < 2; ++tries) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, SHARE_ALL, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      write_all(file, std::to_string(GetCurrentProcessId()) + "\n");
      // The handle stays open while the lock is held: the release deletes through it, so it
      // can only ever delete the file that this holder created.
      return {LockTry::Taken, reinterpret_cast<std::intptr_t>(file)};
    }
    DWORD error = GetLastError();
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) return {look_at(path)};
    if (error != ERROR_ACCESS_DENIED) return {LockTry::Failed};
    // A lock file that is being deleted answers "access denied" until its last handle
    // closes: that is a lock still present. When it is gone by the time we look, the
    // deletion has just ended and the create is tried once more; a denial without any file
    // on that try is a real one.
    LockTry state = look_at(path);
    if (state != LockTry::Again) return {LockTry::Fresh};
  }
  return {LockTry::Failed};
}

bool delete_stale_lock_file(const std::filesystem::path& path) {
  // Opened first, looked at and deleted through the same handle: what gets deleted is the file
  // that was found stale, never one that another taker has made since.
  HANDLE file = CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    // Gone: try again at once. Denied (being deleted by its holder, or not ours to delete):
    // waited for like a fresh file, so that the retry pauses and the time-out holds.
    return GetLastError() == ERROR_FILE_NOT_FOUND;
  }
  bool again = true;
  FILE_BASIC_INFO info{};
  if (GetFileInformationByHandleEx(file, FileBasicInfo, &info, sizeof info)) {
    FILETIME written{static_cast<DWORD>(info.LastWriteTime.QuadPart),
                     static_cast<DWORD>(static_cast<std::uint64_t>(info.LastWriteTime.QuadPart) >> 32)};
    if (lock_is_stale(from_filetime(written), std::chrono::system_clock::now())) {
      FILE_DISPOSITION_INFO dispose{};
      dispose.DeleteFile = TRUE;
      again = SetFileInformationByHandle(file, FileDispositionInfo, &dispose, sizeof dispose);
    }
  }
  CloseHandle(file);
  return again;
}

std::optional<std::string> read_stamp_text(const std::filesystem::path& dir) {
  HANDLE file = CreateFileW((dir / "signed-out-at").c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info;
  bool plain = GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &info) &&
               (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0;
  std::string text;
  if (plain) {
    char buffer[MAX_STAMP_BYTES + 1];
    DWORD have = 0;
    while (have < sizeof buffer) {
      DWORD n = 0;
      if (!ReadFile(file, buffer + have, static_cast<DWORD>(sizeof buffer - have), &n, nullptr)) {
        plain = false;
        break;
      }
      if (n == 0) break;
      have += n;
    }
    text.assign(buffer, have);
  }
  CloseHandle(file);
  if (!plain) return std::nullopt;
  return text;
}

}  // namespace detail

std::expected<void, LockError> make_shared_dir(const std::filesystem::path& dir) {
  // The temporary folder of a Windows user is the user's own.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(LockError::Io);
  return {};
}

bool refresh_device_lock(DeviceLock& lock) {
  if (!lock.active) return false;
  auto file = reinterpret_cast<HANDLE>(lock.handle);
  if (file == INVALID_HANDLE_VALUE || file == nullptr) return false;
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  if (!SetFileTime(file, nullptr, nullptr, &now)) return false;
  BY_HANDLE_FILE_INFORMATION mine, there;
  HANDLE other = CreateFileW(lock.path.c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (other == INVALID_HANDLE_VALUE) return false;
  bool same = GetFileInformationByHandle(file, &mine) && GetFileInformationByHandle(other, &there) &&
              mine.dwVolumeSerialNumber == there.dwVolumeSerialNumber && mine.nFileIndexHigh == there.nFileIndexHigh &&
              mine.nFileIndexLow == there.nFileIndexLow;
  CloseHandle(other);
  return same;
}

void release_device_lock(DeviceLock& lock) {
  if (!lock.active) return;
  lock.active = false;
  auto file = reinterpret_cast<HANDLE>(lock.handle);
  lock.handle = -1;
  if (file == INVALID_HANDLE_VALUE || file == nullptr) return;
  FILE_DISPOSITION_INFO dispose{};
  dispose.DeleteFile = TRUE;
  if (!SetFileInformationByHandle(file, FileDispositionInfo, &dispose, sizeof dispose)) {
    // Through the path only while it still names our file, not a later holder's.
    BY_HANDLE_FILE_INFORMATION mine, there;
    HANDLE other = CreateFileW(lock.path.c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING, 0, nullptr);
    if (other != INVALID_HANDLE_VALUE) {
      bool same = GetFileInformationByHandle(file, &mine) && GetFileInformationByHandle(other, &there) &&
                  mine.dwVolumeSerialNumber == there.dwVolumeSerialNumber &&
                  mine.nFileIndexHigh == there.nFileIndexHigh && mine.nFileIndexLow == there.nFileIndexLow;
      CloseHandle(other);
      if (same) DeleteFileW(lock.path.c_str());
    }
  }
  CloseHandle(file);
}

bool write_signed_out_at(const std::filesystem::path& dir, std::int64_t stamp) {
  std::filesystem::path path = dir / "signed-out-at";
  // Opened as it stands, never through a link (a reparse point is opened itself), and emptied
  // only once it is known to be a plain file on disk: a link, a folder or a device is left alone.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, SHARE_ALL, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  bool plain = GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &info) &&
               (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0;
  std::string text = std::to_string(stamp) + "\n";
  DWORD n = 0;
  bool ok = plain && SetEndOfFile(file) &&
            WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &n, nullptr) && n == text.size();
  CloseHandle(file);
  return ok;
}

}  // namespace shared_signin
