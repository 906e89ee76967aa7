#include <cstdio>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <thread>

#include "shared_signin/folder.h"
#include "environment.h"
#include "lock_file.h"
#include "shared_signin/text.h"

namespace shared_signin {

namespace {
constexpr auto LOCK_SETTLE_TIME = std::chrono::milliseconds(5);
}  // namespace

std::uint32_t home_hash(std::string_view home) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : home) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return static_cast<std::uint32_t>(h);
}

std::filesystem::path shared_signin_dir() {
  if (auto dir = detail::env_path("VELTO_SIGNIN_DIR")) return *dir;
  std::filesystem::path base;
  if (auto run = detail::env_path("XDG_RUNTIME_DIR")) {
    base = *run;
  } else {
    std::error_code ec;
    base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
  }
  char name[32];
  std::snprintf(name, sizeof name, "velto-signin-%08x", static_cast<unsigned>(home_hash(detail::env_utf8("HOME"))));
  return base / name;
}

bool lock_is_stale(std::chrono::system_clock::time_point written, std::chrono::system_clock::time_point now) {
  return now > written && now - written > std::chrono::seconds(20);
}

std::int64_t parse_signed_out_at(std::string_view text) {
  text = trim_unicode_space(text);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  std::int64_t acc = 0;  // negative side, which holds the larger magnitude
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    int d = c - '0';
    if (acc < min / 10 || (acc == min / 10 && d > -(min % 10))) return 0;
    acc = acc * 10 - d;
  }
  if (negative) return acc;
  if (acc == min) return 0;
  return -acc;
}

std::int64_t read_signed_out_at(const std::filesystem::path& dir) {
  // The watcher and the focus handler call this: nothing here may end the process.
  try {
    auto text = detail::read_stamp_text(dir);
    if (!text || text->size() > MAX_STAMP_BYTES || !is_valid_utf8(*text)) return 0;
    return parse_signed_out_at(*text);
  } catch (...) {
    return 0;
  }
}

std::expected<DeviceLock, LockError> acquire_device_lock(const std::filesystem::path& dir,
                                                          std::chrono::nanoseconds timeout) {
  if (auto made = make_shared_dir(dir); !made) return std::unexpected(made.error());
  std::filesystem::path path = dir / "device.lock";
  auto start = std::chrono::steady_clock::now();
  while (true) {
    auto attempt = detail::try_create_lock_file(path);
    switch (attempt.outcome) {
      case detail::LockTry::Taken: {
        DeviceLock lock;
        lock.path = path;
        lock.active = true;
        lock.handle = attempt.handle;
        // A sibling that found a stale file just before ours was made deletes by name a moment
        // later and may hit ours: the lock counts as taken once the file is still there after
        // that moment.
        std::this_thread::sleep_for(LOCK_SETTLE_TIME);
        if (refresh_device_lock(lock)) return lock;
        release_device_lock(lock);  // no longer ours: closed, not deleted
        continue;
      }
      case detail::LockTry::Failed:
        return std::unexpected(LockError::Io);
      case detail::LockTry::Again:
        continue;
      case detail::LockTry::Stale:
        // A stale file is taken over at once; one that cannot be deleted counts as fresh, so
        // the wait still ends at the time-out.
        if (detail::delete_stale_lock_file(path)) continue;
        break;
      case detail::LockTry::Fresh:
        break;
    }
    if (std::chrono::steady_clock::now() - start >= timeout) return std::unexpected(LockError::TimedOut);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
}

// Moving hands the held lock on; the platform's release does the rest.
DeviceLock::DeviceLock(DeviceLock&& other) noexcept
    : path(std::move(other.path)), active(other.active), handle(other.handle) {
  other.active = false;
  other.handle = -1;
}

DeviceLock& DeviceLock::operator=(DeviceLock&& other) noexcept {
  if (this != &other) {
    release_device_lock(*this);
    path = std::move(other.path);
    active = other.active;
    handle = other.handle;
    other.active = false;
    other.handle = -1;
  }
  return *this;
}

DeviceLock::~DeviceLock() { release_device_lock(*this); }

const char* to_text(LockError error) {
  switch (error) {
    case LockError::TimedOut: return "timed out";
    case LockError::Io: return "i/o error";
  }
  return "i/o error";
}

}  // namespace shared_signin
