// The sign-in HTTP client on libcurl.
#include "shared_signin/http.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "shared_signin/handoff.h"

namespace shared_signin {

void CurlEasyFree::operator()(void* easy) const {
  if (easy) curl_easy_cleanup(static_cast<CURL*>(easy));
}

// The state of one request, from post_json until its HttpReply is gone. libcurl's callbacks hold
// its address, so it lives on the heap and must not be copied or moved. Since `easy` is borrowed,
// the client must outlive the reply, and a reply must be dropped before the same client posts
// again.
struct Transfer {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;  // the client's handle, borrowed
  curl_slist* headers = nullptr;
  std::string received;
  std::chrono::milliseconds body_timeout{};
  bool headers_done = false;
  bool done = false;
  CURLcode result = CURLE_OK;

  // The easy handle leaves the multi handle before that is cleaned up, and stays alive for the
  // client's next request. The header list goes last, because libcurl uses it without copying it.
  ~Transfer() {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (multi) curl_multi_cleanup(multi);
    if (headers) curl_slist_free_all(headers);
  }
};

void TransferFree::operator()(Transfer* t) const { delete t; }

namespace {


void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The options that make our client; false when the library refuses one of them.
bool apply_client_options(CURL* easy, const HttpClient& client) {
  // The chain stops at the first option refused. NOSIGNAL keeps libcurl from using signals for its
  // time-outs, which would not suit a program with threads.
  bool ok = curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK;
  // An empty agent or a connect time-out of zero leaves libcurl's own default in place.
  if (ok && !client.user_agent.empty())
    ok = curl_easy_setopt(easy, CURLOPT_USERAGENT, client.user_agent.c_str()) == CURLE_OK;
  if (ok && client.connect_timeout.count() > 0)
    ok = curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(client.connect_timeout.count())) ==
         CURLE_OK;
  return ok;
}

// libcurl calls this for each header line, and the blank line marks the end of a block. Returning
// anything but the full size would abort the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) t->headers_done = true;  // 1xx blocks come before the real one
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // Body bytes can arrive in the same pass as the headers, while post_json is still running; they
  // wait in `received` for read_json_reply.
  std::size_t n = size * count;
  // Answering less than was given ends the transfer with a write error: a bad reply.
  if (n > MAX_REPLY_BYTES - t->received.size()) return 0;
  t->received.append(data, n);
  return n;
}

// Drives the transfer until `until` holds, it ends, or the deadline passes; false on the
// last two unless `until` held.
template <typename Until>
bool run_until(Transfer& t, std::chrono::steady_clock::time_point deadline, Until until) {
  while (true) {
    int running = 0;
    if (curl_multi_perform(t.multi, &running) != CURLM_OK) return false;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(t.multi, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        // A message can be read from the queue only once, so the outcome is kept here for a later
        // run_until on the same transfer.
        t.done = true;
        t.result = msg->data.result;
      }
    }
    // Tested before `done`: a short reply can bring its headers and finish in one pass, and that
    // must count as success for a caller waiting on the headers.
    if (until()) return true;
    if (t.done) return false;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // Rounded up so that 0.3 ms left waits 1 ms; a wait of 0 would spin until the deadline. With
    // 2500 ms left the poll lasts at most 1000, then the loop looks again.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    curl_multi_poll(t.multi, nullptr, 0, static_cast<int>(wait > 1000 ? 1000 : wait), nullptr);
  }
}

}  // namespace

HttpClient signin_http_client() {
  global_init();
  HttpClient client;
  client.user_agent = SIGNIN_USER_AGENT;
  client.connect_timeout = std::chrono::seconds(4);
  client.headers_timeout = std::chrono::seconds(8);
  client.body_timeout = std::chrono::seconds(8);
  client.easy.reset(curl_easy_init());
  // The options are tried here only to learn whether libcurl takes them; post_json sets them again
  // for each request.
  if (client.easy && apply_client_options(static_cast<CURL*>(client.easy.get()), client)) return client;

  // The library's default client: nothing of ours but https only.
  HttpClient fallback;
  fallback.headers_timeout = std::chrono::seconds(30);
  fallback.body_timeout = std::chrono::seconds(30);
  fallback.easy.reset(curl_easy_init());
  if (!fallback.easy || !apply_client_options(static_cast<CURL*>(fallback.easy.get()), fallback)) {
    std::fputs("fatal error: the sign-in HTTP client cannot be built\n", stderr);
    std::abort();
  }
  return fallback;
}

std::expected<HttpReply, NetError> post_json(HttpClient& client, std::string_view path, std::string_view body,
                                             std::optional<std::string_view> bearer) {
  if (bearer && !header_value_ok(*bearer)) return std::unexpected(NetError::Unavailable);
  auto* easy = static_cast<CURL*>(client.easy.get());
  if (!easy) return std::unexpected(NetError::Unavailable);
  // Also clears the callback and header pointers of the previous request, whose Transfer may be
  // gone. Every option is lost with them, so this must come before the options are set.
  curl_easy_reset(easy);  // keeps the connection cache

  auto t = std::unique_ptr<Transfer, TransferFree>(new Transfer);
  t->easy = easy;
  t->body_timeout = client.body_timeout;
  t->headers = curl_slist_append(t->headers, "Content-Type: application/json");
  // A name without a value removes the header: libcurl would otherwise send "Expect: 100-continue"
  // with some bodies and pause for the server's answer.
  t->headers = curl_slist_append(t->headers, "Expect:");
  if (bearer) {
    // Redirects are not followed, so the token goes to the platform origin only; libcurl's
    // verbose output stays off and we never log it.
    std::string auth = "Authorization: Bearer " + std::string(*bearer);
    t->headers = curl_slist_append(t->headers, auth.c_str());
  }
  std::string url = platform_origin() + std::string(path);
  // The body size must be set before COPYPOSTFIELDS, which copies that many bytes at once; the
  // copy is needed because the string is a temporary.
  bool ok = t->headers && apply_client_options(easy, client) &&
            curl_easy_setopt(easy, CURLOPT_URL, url.c_str()) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_POST, 1L) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size())) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, std::string(body).c_str()) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->headers) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get()) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get()) == CURLE_OK;
  if (!ok) return std::unexpected(NetError::Unavailable);
  t->multi = curl_multi_init();
  if (!t->multi || curl_multi_add_handle(t->multi, easy) != CURLM_OK) {
    // Cleaned up and cleared here so that the destructor does not try to remove an easy handle
    // that was not added.
    if (t->multi) curl_multi_cleanup(t->multi);
    t->multi = nullptr;
    return std::unexpected(NetError::Unavailable);
  }
  // One deadline covers connecting, sending and the wait for headers: with 8 s, a connect of 3 s
  // leaves 5.
  auto deadline = std::chrono::steady_clock::now() + client.headers_timeout;
  if (!run_until(*t, deadline, [&] { return t->headers_done; })) return std::unexpected(NetError::Unavailable);
  HttpReply reply;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &reply.status);
  // Only the pointer moves; the Transfer keeps the address that the callbacks were given. An error
  // status such as 404 is still a reply here, judged in read_json_reply.
  reply.transfer = std::move(t);
  return reply;
}

// Takes the reply by value, so the transfer is torn down on return, whatever the result.
std::expected<nlohmann::json, NetError> read_json_reply(HttpReply reply) {
  if (reply.status == 401 || reply.status == 403) return std::unexpected(NetError::Refused);
  if (reply.status < 200 || reply.status > 299 || !reply.transfer) return std::unexpected(NetError::Unavailable);
  Transfer& t = *reply.transfer;
  // The body's time starts at this call, not when the headers came; nothing drives the transfer in
  // between.
  auto deadline = std::chrono::steady_clock::now() + t.body_timeout;
  // `done` is set for failed transfers too, such as a body over the limit, so the result must be
  // checked as well.
  if (!run_until(t, deadline, [&] { return t.done; }) || t.result != CURLE_OK)
    return std::unexpected(NetError::BadReply);
  return parse_answer_body(t.received);
}

}  // namespace shared_signin
