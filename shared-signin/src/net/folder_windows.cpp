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
// Tries at the stamp's name: an entry set aside and a sibling's sign-out racing us to the
// name take a few; more means something keeps putting entries back, and the write gives up.
constexpr int ENTRY_TRIES = 4;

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

// Opens the entry at `path` itself, to set it aside: a reparse point is not followed, and a
// folder opens too.
HANDLE open_entry(const std::filesystem::path& path, DWORD access) {
  return CreateFileW(path.c_str(), access, SHARE_ALL, nullptr, OPEN_EXISTING,
                     FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// What a sibling makes: a plain file on disk with one name, not a folder, a reparse point, a
// device or a pipe.
bool sibling_file(HANDLE entry) {
  BY_HANDLE_FILE_INFORMATION info;
  return GetFileType(entry) == FILE_TYPE_DISK && GetFileInformationByHandle(entry, &info) &&
         (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0 &&
         info.nNumberOfLinks == 1;
}

// Sets aside the entry that `entry` is open on (opened with DELETE), found at `path`: deleted
// through the handle when it can be (the name is free once the handle closes), else renamed
// out of the way, as a folder with something in it is. True when the name is free.
bool set_aside(HANDLE entry, const std::filesystem::path& path) {
  FILE_DISPOSITION_INFO dispose{};
  dispose.DeleteFile = TRUE;
  if (SetFileInformationByHandle(entry, FileDispositionInfo, &dispose, sizeof dispose)) return true;
  BY_HANDLE_FILE_INFORMATION info{};
  GetFileInformationByHandle(entry, &info);
  std::wstring aside = path.native() + L".aside-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                       std::to_wstring((static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow);
  return MoveFileExW(path.c_str(), aside.c_str(), 0);
}

// What stands at `path` after a create-new that failed because something is there.
detail::LockTry look_at(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
    // No sibling holds the lock through a folder or a reparse point, which it could not have
    // made: set aside like a stale file, whatever its time.
    if (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) return detail::LockTry::Stale;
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
    if (state != LockTry::Again) return {state};
  }
  return {LockTry::Failed};
}

bool delete_stale_lock_file(const std::filesystem::path& path) {
  // Opened first, looked at and deleted through the same handle: what gets deleted is the file
  // that was found stale, never one that another taker has made since.
  // A folder opens too, so that it is judged on the handle like any other entry.
  HANDLE file = open_entry(path, DELETE | FILE_READ_ATTRIBUTES);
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
    // A reparse point (or a folder) is no sibling's file: set aside whatever its time.
    if (info.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) {
      again = set_aside(file, path);
    } else if (lock_is_stale(from_filetime(written), std::chrono::system_clock::now())) {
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
  bool plain = sibling_file(file);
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
  // A sibling's file is rewritten in place; any other entry (a reparse point, a folder, a pipe
  // or device, a file with a second name) is set aside and a file of our own made in its
  // place, so nothing is ever written through.
  HANDLE file = INVALID_HANDLE_VALUE;
  for (int tries = 0; tries < ENTRY_TRIES && file == INVALID_HANDLE_VALUE; ++tries) {
    file = CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, SHARE_ALL, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      if (sibling_file(file)) break;
      bool freed = set_aside(file, path);
      CloseHandle(file);
      file = INVALID_HANDLE_VALUE;
      if (!freed) break;
    } else if (GetLastError() == ERROR_FILE_NOT_FOUND) {
      file = CreateFileW(path.c_str(), GENERIC_WRITE, SHARE_ALL, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
      DWORD error = GetLastError();
      // Another entry came first, or the one set aside is still going: looked at again.
      if (file == INVALID_HANDLE_VALUE && error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS &&
          error != ERROR_ACCESS_DENIED)
        break;
    } else {
      // What cannot be opened for writing (a folder, for one) is set aside all the same.
      HANDLE odd = open_entry(path, DELETE | FILE_READ_ATTRIBUTES);
      if (odd == INVALID_HANDLE_VALUE) break;
      bool freed = set_aside(odd, path);
      CloseHandle(odd);
      if (!freed) break;
    }
  }
  if (file == INVALID_HANDLE_VALUE) return false;
  std::string text = std::to_string(stamp) + "\n";
  DWORD n = 0;
  bool ok = SetEndOfFile(file) && WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &n, nullptr) &&
            n == text.size();
  CloseHandle(file);
  return ok;
}

}  // namespace shared_signin
