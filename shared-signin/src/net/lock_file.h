// The platform's half of the device lock: one try at creating the lock file, and the removal
// of a stale one. The waiting rule around them is the same everywhere (folder.cpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace shared_signin::detail {

enum class LockTry {
  Taken,   // created: ours, with `handle` open on it
  Fresh,   // another holder's, not stale (or its time cannot be read)
  Stale,   // another holder's, older than the stale rule allows, or an entry that no
           // sibling makes (another user's, a link, a folder...): to be set aside at once
  Again,   // nothing to wait for: try again at once
  Failed,  // the folder or the file cannot be used
};

struct LockAttempt {
  LockTry outcome;
  std::intptr_t handle = -1;
};

LockAttempt try_create_lock_file(const std::filesystem::path& path);

// Deletes the file at `path` only when it is still stale (or still an entry that no sibling
// makes), taking turns with the other takers of this machine for a bounded time: true when the
// caller should try again at once (the file is gone, or another file stands there now), false
// when it cannot be deleted or no turn came.
bool delete_stale_lock_file(const std::filesystem::path& path);

// The stamp file's text: at most MAX_STAMP_BYTES + 1 bytes, read without following a link or
// blocking; nothing when it is missing or not a regular file of a folder that is the user's own.
std::optional<std::string> read_stamp_text(const std::filesystem::path& dir);

}  // namespace shared_signin::detail
