// The sign-in calls: request bodies and reply checks, over the platform's client.
#include "shared_signin/http.h"

namespace shared_signin {

// Refuses control bytes other than tab, and DEL: a CR or LF let through would end the header line
// and begin another. Bytes are read as unsigned char so that 0x80 and above pass; as a negative
// signed char they would fail the first test. An empty value passes.
bool header_value_ok(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

namespace {

// The pointer reaches into `j`, so it is good only while `j` lives unchanged. Null covers both a
// missing key and a `j` that is no object, so callers can probe an answer of any shape.
const nlohmann::json* member(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

// A member of another type, such as a number or null, counts as missing.
const std::string* string_member(const nlohmann::json& j, const char* key) {
  const nlohmann::json* m = member(j, key);
  return m && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

std::string json_string(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::expected<nlohmann::json, NetError> parse_answer_body(std::string_view body) {
  // JSON has no raw NUL byte anywhere, and nlohmann's parser reads one as the end of the text.
  if (body.find('\0') != std::string_view::npos) return std::unexpected(NetError::BadReply);
  // The false turns exceptions off: a syntax error comes back as a discarded value, tested next.
  auto value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded()) return std::unexpected(NetError::BadReply);
  return value;
}

std::expected<std::string, NetError> ticket_from_answer(const nlohmann::json& answer) {
  const std::string* ticket = string_member(answer, "ticket");
  // A ticket of 15 bytes is refused, one of 16 passes.
  if (!ticket || ticket->size() < 16) return std::unexpected(NetError::BadReply);
  return *ticket;
}

std::expected<SsoSession, NetError> session_from_answer(const nlohmann::json& answer) {
  const nlohmann::json* user = member(answer, "user");
  const std::string* id = user ? string_member(*user, "id") : nullptr;
  const std::string* token = string_member(answer, "token");
  const std::string* refresh = string_member(answer, "refreshToken");
  if (!id || id->empty() || !token || !refresh) return std::unexpected(NetError::BadReply);
  return SsoSession{*id, *token, *refresh};
}

std::expected<RefreshedSession, NetError> refreshed_from_answer(const nlohmann::json& answer) {
  const std::string* token = string_member(answer, "token");
  const std::string* refresh = string_member(answer, "refreshToken");
  if (!token || !refresh) return std::unexpected(NetError::BadReply);
  return RefreshedSession{*token, *refresh};
}

std::expected<std::string, NetError> request_ticket(HttpClient& client, std::string_view access_token) {
  auto reply = post_json(client, "/api/sso/ticket", R"({"panel":"kemo-desktop"})", access_token);
  if (!reply) return std::unexpected(reply.error());
  // post_json returns once the headers are in; the move hands over the transfer that still has the
  // body to read.
  auto json = read_json_reply(std::move(*reply));
  if (!json) return std::unexpected(json.error());
  return ticket_from_answer(*json);
}

std::expected<SsoSession, NetError> exchange_ticket(HttpClient& client, std::string_view ticket) {
  // json_string adds the quotes itself, so the literal around it has none.
  auto reply = post_json(client, "/api/sso/client-session", "{\"ticket\":" + json_string(ticket) + "}");
  if (!reply) return std::unexpected(reply.error());
  auto json = read_json_reply(std::move(*reply));
  if (!json) return std::unexpected(json.error());
  return session_from_answer(*json);
}

std::expected<RefreshedSession, NetError> refresh_session(HttpClient& client, std::string_view refresh_token) {
  auto reply = post_json(client, "/api/auth/refresh", "{\"refreshToken\":" + json_string(refresh_token) + "}");
  if (!reply) return std::unexpected(reply.error());
  auto json = read_json_reply(std::move(*reply));
  if (!json) return std::unexpected(json.error());
  return refreshed_from_answer(*json);
}

// A failure is not reported. The call still waits for the reply's headers, up to the client's
// time-out, but not for the rest of the body: dropping the reply ends the transfer.
void send_logout(HttpClient& client, std::string_view refresh_token) {
  // The reply is dropped unread.
  (void)post_json(client, "/api/auth/logout", "{\"everywhere\":true,\"refreshToken\":" + json_string(refresh_token) + "}");
}

}  // namespace shared_signin
