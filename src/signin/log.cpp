#include "signin/log.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include "weft/fatal.h"

namespace velto {

void signin_log(std::string_view text) {
  std::string line;
  line.reserve(16 + text.size());
  line += "[velto-signin] ";
  line += text;
  line += '\n';
  // One call per line: stderr is unbuffered and locked, so lines from several threads stay whole.
  errno = 0;
  if (std::fwrite(line.data(), 1, line.size(), stderr) == line.size()) return;
  if (errno == EBADF) {
    std::clearerr(stderr);
    return;
  }
  weft::fatal("failed printing to stderr");
}

}  // namespace velto
