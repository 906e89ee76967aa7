// The sign-in HTTP client on WinHTTP: the system's TLS, certificate trust and proxy settings.
#include <windows.h>

#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "shared_signin/handoff.h"
#include "shared_signin/http.h"
#include "velto/settings.h"
#include "win_error.h"

namespace shared_signin {

void CurlEasyFree::operator()(void* session) const {
  if (session) WinHttpCloseHandle(session);
}

// The handles of one request, shared by the reply that owns it and any step still running on
// it: closed only when the last of them lets go. A step given up at its deadline may still be
// inside WinHTTP, and handle values are reused at once, so a handle closed under it would
// soon name a later request's.
struct RequestHandles {
  HINTERNET connect = nullptr;
  HINTERNET request = nullptr;

  ~RequestHandles() {
    if (request) WinHttpCloseHandle(request);
    if (connect) WinHttpCloseHandle(connect);
  }
};

struct Transfer {
  std::shared_ptr<RequestHandles> handles = std::make_shared<RequestHandles>();
  std::chrono::milliseconds body_timeout{};
};

void TransferFree::operator()(Transfer* t) const { delete t; }

namespace {

using Clock = std::chrono::steady_clock;

// Steps given up at their deadline that still run. WinHTTP ends a step at its own per-wait
// time-outs, but a server that drips keeps every wait short, and some emulations do not end a
// blocking receive at all: each such step holds a thread and a connection. A handful of
// sign-in operations run at once, so 8 is far more than a healthy server ever leaves behind;
// past it the server is not answering, and a new request fails at once.
constexpr int MAX_GIVEN_UP_STEPS = 8;
std::atomic<int> given_up_steps{0};

HINTERNET open_session(const wchar_t* agent) {
  // The system's proxy settings (Windows 8.1 and later); older systems and some emulations
  // know only the configured default proxy.
  HINTERNET session = WinHttpOpen(agent, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, 0);
  if (!session)
    session = WinHttpOpen(agent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  return session;
}

int ms_left(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 1 ? 1 : static_cast<int>(left);
}

// Every step of a request gets only what is left of its deadline.
bool limit_to(HINTERNET request, Clock::time_point deadline, std::chrono::milliseconds connect) {
  int left = ms_left(deadline);
  int connect_ms = connect.count() > 0 && connect.count() < left ? static_cast<int>(connect.count()) : left;
  return WinHttpSetTimeouts(request, left, connect_ms, left, left);
}

// How far a step running on a thread of its own has come.
struct Step {
  std::mutex mutex;
  std::condition_variable changed;
  bool sent = false;  // the request is on the wire: connection and handshake are done
  bool done = false;
  bool ok = false;
  std::atomic<bool> given_up = false;  // its caller has gone: end at the next chance

  void mark_sent() {
    std::lock_guard lock(mutex);
    sent = true;
    changed.notify_all();
  }
};

// Comes on the sending thread, while the step runs; its context is that step.
void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, void*, DWORD) {
  if (status == WINHTTP_CALLBACK_STATUS_REQUEST_SENT && context) reinterpret_cast<Step*>(context)->mark_sent();
}

// Runs one blocking step of a request on a thread of its own; the request must be sent by
// `sent_by` and the step done by `done_by`. WinHTTP's own time-outs bound each wait on the
// socket, not a whole call: a server that drips a byte at a time, or one that never answers
// the TLS handshake, would hold a call far longer (and some emulations keep them loosely).
// At a deadline the step is given up and left to end on its own: it holds the request's
// handles, so they stay open until it is out of WinHTTP. They are never closed under it, as
// nothing then keeps it from calling WinHTTP with a value that names another request.
bool run_bounded(std::shared_ptr<RequestHandles> handles, Clock::time_point sent_by, Clock::time_point done_by,
                 std::function<bool(Step&, HINTERNET)> step) {
  if (given_up_steps.load() >= MAX_GIVEN_UP_STEPS) return false;
  auto state = std::make_shared<Step>();
  try {
    std::thread([state, handles = std::move(handles), step = std::move(step)]() mutable {
      bool ok = step(*state, handles->request);
      handles.reset();  // the last one closes them, now that WinHTTP is done with them
      std::lock_guard lock(state->mutex);
      state->ok = ok;
      state->done = true;
      if (state->given_up) given_up_steps.fetch_sub(1);
      state->changed.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  std::unique_lock lock(state->mutex);
  if (state->changed.wait_until(lock, sent_by, [&] { return state->sent || state->done; }) &&
      state->changed.wait_until(lock, done_by, [&] { return state->done; }))
    return state->ok;
  if (!state->done) {
    state->given_up = true;
    given_up_steps.fetch_add(1);
  }
  return false;
}

}  // namespace

HttpClient signin_http_client() {
  HttpClient client;
  client.user_agent = SIGNIN_USER_AGENT;
  client.connect_timeout = std::chrono::seconds(4);
  client.headers_timeout = std::chrono::seconds(8);
  client.body_timeout = std::chrono::seconds(8);
  client.easy.reset(open_session(to_wide(client.user_agent).c_str()));
  if (client.easy) return client;

  // The library's default client: no User-Agent of ours, 30 s.
  HttpClient fallback;
  fallback.headers_timeout = std::chrono::seconds(30);
  fallback.body_timeout = std::chrono::seconds(30);
  fallback.easy.reset(open_session(WINHTTP_NO_PROXY_NAME));
  if (!fallback.easy) {
    std::fputs("fatal error: the sign-in HTTP client cannot be built\n", stderr);
    std::abort();
  }
  return fallback;
}

std::expected<HttpReply, NetError> post_json(HttpClient& client, std::string_view path, std::string_view body,
                                             std::optional<std::string_view> bearer) {
  if (bearer && !header_value_ok(*bearer)) return std::unexpected(NetError::Unavailable);
  if (!client.easy) return std::unexpected(NetError::Unavailable);
  if (given_up_steps.load() >= MAX_GIVEN_UP_STEPS) return std::unexpected(NetError::Unavailable);
  auto start = Clock::now();
  auto deadline = start + client.headers_timeout;
  // The request is on its way once it is sent: that takes the connection and its handshake.
  auto connected_by = client.connect_timeout.count() > 0 ? std::min(deadline, start + client.connect_timeout) : deadline;

  auto t = std::unique_ptr<Transfer, TransferFree>(new Transfer);
  t->body_timeout = client.body_timeout;
  RequestHandles& h = *t->handles;
  h.connect = WinHttpConnect(client.easy.get(), to_wide(velto::settings::panel_host).c_str(),
                             INTERNET_DEFAULT_HTTPS_PORT, 0);
  if (!h.connect) return std::unexpected(NetError::Unavailable);
  h.request = WinHttpOpenRequest(h.connect, L"POST", to_wide(path).c_str(), nullptr, WINHTTP_NO_REFERER,
                                 WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE);
  if (!h.request) return std::unexpected(NetError::Unavailable);
  // Redirects are not followed: a 3xx is an answer of its own, and a bearer token never
  // leaves the platform origin.
  DWORD no_redirects = WINHTTP_DISABLE_REDIRECTS;
  if (!WinHttpSetOption(h.request, WINHTTP_OPTION_DISABLE_FEATURE, &no_redirects, sizeof no_redirects))
    return std::unexpected(NetError::Unavailable);
  std::wstring headers = L"Content-Type: application/json\r\n";
  if (bearer) headers += L"Authorization: Bearer " + to_wide(*bearer) + L"\r\n";
  if (!limit_to(h.request, deadline, client.connect_timeout)) return std::unexpected(NetError::Unavailable);
  // Without word of the request going out, only the overall bound is kept.
  if (WinHttpSetStatusCallback(h.request, on_status, WINHTTP_CALLBACK_FLAG_SEND_REQUEST, 0) ==
      WINHTTP_INVALID_STATUS_CALLBACK)
    connected_by = deadline;
  bool answered = run_bounded(t->handles, connected_by, deadline,
                              [headers, payload = std::string(body)](Step& step, HINTERNET request) mutable {
    return WinHttpSendRequest(request, headers.c_str(), static_cast<DWORD>(headers.size()), payload.data(),
                              static_cast<DWORD>(payload.size()), static_cast<DWORD>(payload.size()),
                              reinterpret_cast<DWORD_PTR>(&step)) &&
           WinHttpReceiveResponse(request, nullptr);
  });
  if (!answered) return std::unexpected(NetError::Unavailable);
  DWORD status = 0, size = sizeof status;
  // The step is over: the handle is ours alone again.
  if (!WinHttpQueryHeaders(h.request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                           &status, &size, WINHTTP_NO_HEADER_INDEX))
    return std::unexpected(NetError::Unavailable);
  HttpReply reply;
  reply.status = static_cast<long>(status);
  reply.transfer = std::move(t);
  return reply;
}

std::expected<nlohmann::json, NetError> read_json_reply(HttpReply reply) {
  if (reply.status == 401 || reply.status == 403) return std::unexpected(NetError::Refused);
  if (reply.status < 200 || reply.status > 299 || !reply.transfer) return std::unexpected(NetError::Unavailable);
  Transfer& t = *reply.transfer;
  auto deadline = Clock::now() + t.body_timeout;
  auto received = std::make_shared<std::string>();
  bool read = run_bounded(t.handles, deadline, deadline, [received, deadline](Step& step, HINTERNET request) {
    char buffer[16384];
    while (!step.given_up) {
      DWORD timeout = static_cast<DWORD>(ms_left(deadline));
      WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_TIMEOUT, &timeout, sizeof timeout);
      DWORD n = 0;
      if (!WinHttpReadData(request, buffer, sizeof buffer, &n)) return false;
      if (n == 0) return true;
      if (n > MAX_REPLY_BYTES - received->size()) return false;
      received->append(buffer, n);
    }
    return false;
  });
  if (!read || Clock::now() > deadline) return std::unexpected(NetError::BadReply);
  return parse_answer_body(*received);
}

}  // namespace shared_signin
