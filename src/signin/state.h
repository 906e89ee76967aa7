// Process-wide sign-in state shared by the start-up hand-off, the commands and the watcher.
#pragma once
#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velto {

// Unix milliseconds of the last shared sign-out this process has acted on. Set once at
// start-up, then only raised.
extern std::atomic<std::int64_t> LAST_SEEN_SIGNOUT;

// Raises `cell` to `stamp` in one indivisible step; true only when the cell held less.
// Of several raisers with one new stamp, exactly one gets true.
bool raise_stamp(std::atomic<std::int64_t>& cell, std::int64_t stamp);
inline bool raise_last_seen_signout(std::int64_t stamp) { return raise_stamp(LAST_SEEN_SIGNOUT, stamp); }

// The switch rule for a value of VELTO_SHARED_SIGNIN (absent: unset): off only when the
// trimmed value is exactly "0"; on for anything else, ill-formed UTF-8 included.
bool signin_switch_on(std::optional<std::string_view> value);

}  // namespace velto
