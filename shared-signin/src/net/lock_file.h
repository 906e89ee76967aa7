// The platform's half of the device lock: one try at creating the lock file, and the removal
// of a stale one. The waiting rule around them is the same everywhere (folder.cpp).
#pragma once

#include <cstdint>
#include <filesystem>

namespace shared_signin::detail {

enum class LockTry {
  Taken,   // created: ours, with `handle` open on it
  Fresh,   // another holder's, not stale (or its time cannot be read)
  Stale,   // another holder's, older than the stale rule allows
  Again,   // nothing to wait for: try again at once
  Failed,  // the folder or the file cannot be used
};

struct LockAttempt {
  LockTry outcome;
  std::intptr_t handle = -1;
};

LockAttempt try_create_lock_file(const std::filesystem::path& path);

// True when the stale file is gone, deleted by us or by someone else.
bool delete_stale_lock_file(const std::filesystem::path& path);

}  // namespace shared_signin::detail
