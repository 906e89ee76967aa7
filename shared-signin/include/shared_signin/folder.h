// The shared sign-in folder that every shell of the user on this machine uses, its device
// lock "device.lock" and its sign-out stamp "signed-out-at". Sibling shells compute the same
// folder and follow the same lock protocol.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

namespace shared_signin {

inline constexpr std::chrono::nanoseconds DEVICE_LOCK_TIMEOUT = std::chrono::seconds(3);

// The low 32 bits of 64-bit FNV-1a over the bytes of HOME.
std::uint32_t home_hash(std::string_view home);

// VELTO_SIGNIN_DIR as given, else (XDG_RUNTIME_DIR or the temporary folder) joined with
// "velto-signin-" and the 8 hex digits of the home hash. Creates nothing.
std::filesystem::path shared_signin_dir();

enum class LockError { TimedOut, Io };

// A held device lock; released when it goes out of scope. Move-only.
struct DeviceLock {
  std::filesystem::path path;
  bool active = false;
  std::intptr_t handle = -1;  // the open lock file: tells our file from a later holder's

  DeviceLock() = default;
  DeviceLock(DeviceLock&& other) noexcept;
  DeviceLock& operator=(DeviceLock&& other) noexcept;
  DeviceLock(const DeviceLock&) = delete;
  DeviceLock& operator=(const DeviceLock&) = delete;
  ~DeviceLock();
};

// Creates the folder with any missing parents, the folder itself private to the user. A
// folder found there is used only when it is a real directory of this user (on POSIX: not a
// link, owned by the user; one that group or others could use is made the user's alone,
// 0700); else Io. The stamp's reader and writer treat the folder the same way.
std::expected<void, LockError> make_shared_dir(const std::filesystem::path& dir);

// Makes the folder (make_shared_dir), then the lock file exclusively, retrying every 40 ms
// while a fresh file stands there, until `timeout` (monotonic clock). A file last written more
// than 20 s ago (wall clock) is stale and taken over; one that cannot be deleted counts as
// fresh. Takers of one stale file take turns, so only the stale file itself is ever deleted.
std::expected<DeviceLock, LockError> acquire_device_lock(const std::filesystem::path& dir,
                                                          std::chrono::nanoseconds timeout);

// Called by a holder before each server call and each store or delete: sets the lock file's
// last-write time to now, so that a slow holder never turns stale, and tells whether the file
// is still the one this holder created. False: the lock was lost; the holder must stop.
bool refresh_device_lock(DeviceLock& lock);

// Deletes the lock file when it is still the one this holder created; a second call does nothing.
void release_device_lock(DeviceLock& lock);

// Strictly more than 20 s between the file's last write and now; a time in the future is fresh.
bool lock_is_stale(std::chrono::system_clock::time_point written, std::chrono::system_clock::time_point now);

// The stamp of the last shared sign-out; 0 when there is none or it cannot be read. Never
// blocks and never throws: a folder that is not this user's own, a stamp longer than
// MAX_STAMP_BYTES or one that is not a regular file of the user with one link (a link, a FIFO,
// a folder, another user's file, a file with a second name) reads as 0; on POSIX such an entry
// is also set aside, so that a sibling's next sign-out makes a stamp that is read again.
std::int64_t read_signed_out_at(const std::filesystem::path& dir);

inline constexpr std::size_t MAX_STAMP_BYTES = 64;

// The stamp text read as a number ("+7", " 42\n"); 0 for anything malformed.
std::int64_t parse_signed_out_at(std::string_view text);

// Writes "<stamp>\n" as "signed-out-at" in place when it is a regular file of the user with
// one link that only the user may write; any other entry there is set aside and replaced by a
// file of our own, never written through. False when it could not be written.
bool write_signed_out_at(const std::filesystem::path& dir, std::int64_t stamp);

const char* to_text(LockError error);

}  // namespace shared_signin
