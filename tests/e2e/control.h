// Talks to the test platform's control API (tests/e2e/README.md) from C++ tests that run
// through `run.py --exec` (also the Windows build's, under Wine). Header only, one blocking
// HTTP/1.0 exchange a call.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>

namespace velto_test {

#ifdef _WIN32
using socket_t = SOCKET;
// SOCKET is an unsigned type, so the `>= 0` test of the other branch would hold for every value
// here.
inline bool socket_ok(socket_t s) { return s != INVALID_SOCKET; }
inline socket_t open_socket() {
  // Winsock must be started before the first socket call. The static runs that once, even with
  // several threads, and keeps the result: after a failed start each call answers INVALID_SOCKET.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started ? ::socket(AF_INET, SOCK_STREAM, 0) : INVALID_SOCKET;
}
inline void close_socket(socket_t s) { ::closesocket(s); }
inline std::string socket_error() { return "socket error " + std::to_string(WSAGetLastError()); }
inline long send_some(socket_t s, const char* data, std::size_t n) { return ::send(s, data, static_cast<int>(n), 0); }
inline long recv_some(socket_t s, char* data, std::size_t n) { return ::recv(s, data, static_cast<int>(n), 0); }
// Winsock reports errors through WSAGetLastError, not errno, so the read loop gets a fixed no and
// ends on a failed read.
inline bool interrupted() { return false; }
#else
using socket_t = int;
inline bool socket_ok(socket_t s) { return s >= 0; }
// SOCK_CLOEXEC keeps the connection out of programs the test starts; a copy held there would keep
// it open after our close.
inline socket_t open_socket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
inline void close_socket(socket_t s) { ::close(s); }
inline std::string socket_error() { return std::strerror(errno); }
// Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and end
// the test process instead of returning an error.
inline long send_some(socket_t s, const char* data, std::size_t n) { return ::send(s, data, n, MSG_NOSIGNAL); }
inline long recv_some(socket_t s, char* data, std::size_t n) { return ::recv(s, data, n, 0); }
inline bool interrupted() { return errno == EINTR; }
#endif

struct ControlReply {
  int status = 0;
  std::string body;
};

// The system's error text passes through; the control API's own errors come as status >= 400.
inline std::expected<ControlReply, std::string> control_call(std::string_view method, std::string_view target,
                                                             std::string_view body = {}) {
  const char* port_text = std::getenv("VELTO_TEST_CONTROL_PORT");
  if (port_text == nullptr) return std::unexpected("VELTO_TEST_CONTROL_PORT unset: not inside the harness");
  socket_t fd = open_socket();
  if (!socket_ok(fd)) return std::unexpected(socket_error());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(port_text)));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // The error text is taken before the close, which may overwrite the system's last error. The
    // send loop keeps the same order.
    std::string err = socket_error();
    close_socket(fd);
    return std::unexpected(err);
  }
  // Content-Length goes out even for an empty body, as 0, so the server knows where the request
  // ends without our closing the sending side.
  std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" +
                    "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + std::string(body);
  // One send may accept only part of the request; `sent` marks where the next one goes on.
  for (size_t sent = 0; sent < req.size();) {
    long n = send_some(fd, req.data() + sent, req.size() - sent);
    if (n <= 0) {
      std::string err = socket_error();
      close_socket(fd);
      return std::unexpected(err);
    }
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  char buf[16384];
  // The end of the answer is the server's close, not a length header, so this blocks until the
  // connection is closed.
  for (;;) {
    long n = recv_some(fd, buf, sizeof buf);
    // A signal that arrives during the read is no end of the answer: read again.
    if (n < 0 && interrupted()) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  close_socket(fd);
  // "HTTP/1.x NNN ...\r\n...\r\n\r\nbody": the server closes after an HTTP/1.0 answer.
  size_t head_end = answer.find("\r\n\r\n");
  // Twelve characters are "HTTP/1.x " (9) plus a three-digit status, so the read at offset 9 below
  // stays inside the text.
  if (answer.size() < 12 || head_end == std::string::npos) return std::unexpected("bad answer from control API");
  ControlReply reply;
  // For "HTTP/1.0 204 No Content" the text from offset 9 starts with "204", and atoi stops at the
  // space after it.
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
  // Redirects count as failures too: 200 to 299 passes, 302 is printed and gives an empty text.
  if (r->status < 200 || r->status >= 300) {
    std::fprintf(stderr, "control %.*s %.*s: status %d: %s\n", int(method.size()), method.data(),
                 int(target.size()), target.data(), r->status, r->body.c_str());
    return {};
  }
  return r->body;
}

}  // namespace velto_test
