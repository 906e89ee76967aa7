#include "weft/fatal.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace weft {

[[noreturn]] void fatal(std::string_view message) {
  std::string report = "fatal error: ";
  report.append(message);
  report.push_back('\n');
  // A windowed start may have no standard error; a failed write is dropped.
  const char* p = report.data();
  std::size_t left = report.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  std::abort();
}

}  // namespace weft
