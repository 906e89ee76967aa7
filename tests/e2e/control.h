// Talks to the test platform's control API (tests/e2e/README.md) from C++ tests that run
// through `run.py --exec`. Header only, POSIX sockets, one blocking HTTP/1.0 exchange a call.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>

namespace velto_test {

struct ControlReply {
  int status = 0;
  std::string body;
};

// The system's error text passes through; the control API's own errors come as status >= 400.
inline std::expected<ControlReply, std::string> control_call(std::string_view method, std::string_view target,
                                                             std::string_view body = {}) {
  const char* port_text = std::getenv("VELTO_TEST_CONTROL_PORT");
  if (port_text == nullptr) return std::unexpected("VELTO_TEST_CONTROL_PORT unset: not inside the harness");
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(port_text)));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::string err = std::strerror(errno);
    ::close(fd);
    return std::unexpected(err);
  }
  std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" +
                    "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + std::string(body);
  for (size_t sent = 0; sent < req.size();) {
    ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      std::string err = std::strerror(errno);
      ::close(fd);
      return std::unexpected(err);
    }
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // "HTTP/1.x NNN ...\r\n...\r\n\r\nbody": the server closes after an HTTP/1.0 answer.
  size_t head_end = answer.find("\r\n\r\n");
  if (answer.size() < 12 || head_end == std::string::npos) return std::unexpected("bad answer from control API");
  ControlReply reply;
  reply.status = std::atoi(answer.c_str() + 9);
  reply.body = answer.substr(head_end + 4);
  return reply;
}

// The same, for tests that treat any failure as fatal: the body of a 2xx answer, or an empty
// text with the failure printed to stderr.
inline std::string control(std::string_view method, std::string_view target, std::string_view body = {}) {
  auto r = control_call(method, target, body);
  if (!r) {
    std::fprintf(stderr, "control %.*s %.*s: %s\n", int(method.size()), method.data(), int(target.size()),
                 target.data(), r.error().c_str());
    return {};
  }
  if (r->status < 200 || r->status >= 300) {
    std::fprintf(stderr, "control %.*s %.*s: status %d: %s\n", int(method.size()), method.data(),
                 int(target.size()), target.data(), r->status, r->body.c_str());
    return {};
  }
  return r->body;
}

}  // namespace velto_test
