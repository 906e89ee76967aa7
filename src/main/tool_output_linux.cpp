#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "main/tool_output.h"
#include "weft/fatal.h"

namespace velto {

void hold_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    // open() takes the lowest free number, which is `fd` itself.
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

void hold_standard_handles() {
  hold_standard_descriptors();
  // A closed pipe gives EPIPE and the fatal report instead of a silent death by signal. Only
  // here: a tool starts no program, which would inherit the ignored signal.
  ::signal(SIGPIPE, SIG_IGN);
}

void write_tool_line(ToolStream stream, std::string_view line) {
  int fd = stream == ToolStream::Out ? 1 : 2;
  while (!line.empty()) {
    ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EBADF) return;
    if (n <= 0) {
      int error = n < 0 ? errno : EIO;
      weft::fatal(std::string("cannot write the tool's line to ") +
                  (stream == ToolStream::Out ? "standard output" : "standard error") + ": " + std::strerror(error));
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace velto
