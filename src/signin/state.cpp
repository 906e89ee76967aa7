/*
 * Holds the newest shared sign-out stamp in one atomic cell that the raise moves only upward, and
 * reads the sign-in switch from the environment on each call, without caching it.
 */
#include "signin/state.h"

#include <cstdlib>

#include "shared_signin/text.h"
#include "signin/signin.h"

namespace velto {

std::atomic<std::int64_t> LAST_SEEN_SIGNOUT{0};

bool raise_stamp(std::atomic<std::int64_t>& cell, std::int64_t stamp) {
  std::int64_t held = cell.load();
  // A failed exchange reloads `held`, so the loop retries only while the cell is still lower; an
  // equal stamp gives false.
  while (held < stamp) {
    if (cell.compare_exchange_weak(held, stamp)) return true;
  }
  return false;
}

bool signin_switch_on(std::optional<std::string_view> value) {
  if (!value || !shared_signin::is_valid_utf8(*value)) return true;
  return shared_signin::trim_unicode_space(*value) != "0";
}

bool shared_signin_enabled() {
  const char* value = std::getenv("VELTO_SHARED_SIGNIN");
  return signin_switch_on(value ? std::optional<std::string_view>(value) : std::nullopt);
}

}  // namespace velto
