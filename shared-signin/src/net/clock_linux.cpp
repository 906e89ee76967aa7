/*
 * Truncates the system clock's time to whole milliseconds, clamping negatives to 0: 1.9999 s gives
 * 1999.
 */
#include <chrono>

#include "shared_signin/record.h"

namespace shared_signin {

std::int64_t now_unix_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : ms;
}

}  // namespace shared_signin
