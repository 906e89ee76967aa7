/*
 * Shifts the system's tick count to the Unix epoch and scales it to milliseconds.
 */
#include <windows.h>

#include "shared_signin/record.h"

namespace shared_signin {

std::int64_t now_unix_ms() {
  FILETIME ft;
  GetSystemTimePreciseAsFileTime(&ft);
  // 100 ns ticks since 1601-01-01; 1970 is 11644473600 s later.
  std::int64_t ticks = static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  constexpr std::int64_t epoch = 116444736000000000LL;
  // 10000 ticks make one millisecond, rounded down: epoch + 25000 gives 2.
  return ticks < epoch ? 0 : (ticks - epoch) / 10000;
}

}  // namespace shared_signin
