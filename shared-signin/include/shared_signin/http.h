// The platform's four sign-in endpoints over HTTPS, and the client that each sign-in
// operation builds for itself.
#pragma once
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace shared_signin {

inline constexpr char SIGNIN_USER_AGENT[] = "VeltoDesktop-Signin/0.1.0";

// A header value may hold tab but no other control character.
bool header_value_ok(std::string_view value);

// Frees the client's connection handle (a libcurl easy handle, or a WinHTTP session on Windows).
struct CurlEasyFree {
  void operator()(void* easy) const;
};

struct HttpClient {
  std::string user_agent;                      // empty: none of our own
  std::chrono::milliseconds connect_timeout{};  // zero: the library's own
  std::chrono::milliseconds headers_timeout{};  // from the start until status and headers
  std::chrono::milliseconds body_timeout{};     // from the start of the body read
  std::unique_ptr<void, CurlEasyFree> easy;     // kept for connection reuse
};

// User-Agent "VeltoDesktop-Signin/0.1.0", 4 s to connect, 8 s until status and headers, 8 s
// for the body; https only; redirects are not followed. When it cannot be built, the
// library's default client (30 s, no User-Agent of ours) is used.
HttpClient signin_http_client();

enum class NetError { Refused, Unavailable, BadReply };

// The most of an answer's body that is read; a longer body is a bad reply. Real answers are
// a few hundred bytes.
inline constexpr std::size_t MAX_REPLY_BYTES = 1 << 20;

struct Transfer;
struct TransferFree {
  void operator()(Transfer* t) const;
};

// A reply whose status and headers have come; the body is read by read_json_reply.
struct HttpReply {
  long status = 0;
  std::unique_ptr<Transfer, TransferFree> transfer;
};

// POSTs the compact JSON body to the platform origin + path with "Content-Type:
// application/json" and, when given, "Authorization: Bearer <token>". Unavailable when
// nothing came back in time, or the request could not be built (a bearer token with a
// control character other than tab is refused before anything is sent).
std::expected<HttpReply, NetError> post_json(HttpClient& client, std::string_view path, std::string_view body,
                                             std::optional<std::string_view> bearer = std::nullopt);

// 401/403: Refused (body unread). 2xx: the body parsed as any JSON value, or BadReply when it
// cannot be read within the client's body time-out, is longer than MAX_REPLY_BYTES or is not
// JSON. Else Unavailable.
std::expected<nlohmann::json, NetError> read_json_reply(HttpReply reply);

struct SsoSession {
  std::string user_id;
  std::string token;
  std::string refresh_token;
};

struct RefreshedSession {
  std::string token;
  std::string refresh_token;
};

// An answer's body as any JSON value, or BadReply.
std::expected<nlohmann::json, NetError> parse_answer_body(std::string_view body);

// The readers of the answers' JSON: BadReply when a member is missing or of the wrong type.
// {"ticket": text of at least 16 bytes}
std::expected<std::string, NetError> ticket_from_answer(const nlohmann::json& answer);
// {"user": {"id": non-empty text}, "token": text, "refreshToken": text}
std::expected<SsoSession, NetError> session_from_answer(const nlohmann::json& answer);
// {"token": text, "refreshToken": text}
std::expected<RefreshedSession, NetError> refreshed_from_answer(const nlohmann::json& answer);

// "/api/sso/ticket": a ticket of at least 16 bytes.
std::expected<std::string, NetError> request_ticket(HttpClient& client, std::string_view access_token);
// "/api/sso/client-session".
std::expected<SsoSession, NetError> exchange_ticket(HttpClient& client, std::string_view ticket);
// "/api/auth/refresh".
std::expected<RefreshedSession, NetError> refresh_session(HttpClient& client, std::string_view refresh_token);
// "/api/auth/logout" with "everywhere" true; the outcome is not looked at.
void send_logout(HttpClient& client, std::string_view refresh_token);

// A JSON string literal for `text`, escaped as JSON requires; other bytes pass as they are.
std::string json_string(std::string_view text);

}  // namespace shared_signin
