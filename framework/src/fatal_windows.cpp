#include <windows.h>

#include <string>

#include "weft/fatal.h"

namespace weft {

[[noreturn]] void fatal(std::string_view message) {
  std::string report = "fatal error: ";
  report.append(message);
  report.push_back('\n');
  // A windowed start has no standard error unless the caller redirected one.
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (err && err != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    WriteFile(err, report.data(), static_cast<DWORD>(report.size()), &written, nullptr);
  }
  // FAST_FAIL_FATAL_APP_EXIT: the process ends with 0xC0000409, nothing of ours runs after.
  // __fastfail(7) is "int 0x29" with the code in ecx; this compiler has no intrinsic for it.
  __asm__ volatile("int $0x29" : : "c"(7) : "memory");
  __builtin_unreachable();
}

}  // namespace weft
