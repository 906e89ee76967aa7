// The readers of the platform's answers: the body as the client reads it, then each reader.
#include "fuzz_check.h"
#include "shared_signin/http.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  auto body = shared_signin::parse_answer_body(fuzz::text(data, size));
  if (!body) return 0;
  const nlohmann::json& answer = *body;
  if (auto ticket = shared_signin::ticket_from_answer(answer)) {
    FUZZ_CHECK(ticket->size() >= 16, *ticket);
    FUZZ_CHECK(answer["ticket"] == *ticket, *ticket);
  }
  if (auto session = shared_signin::session_from_answer(answer))
    FUZZ_CHECK(!session->user_id.empty() && answer["user"]["id"] == session->user_id, session->user_id);
  if (auto fresh = shared_signin::refreshed_from_answer(answer))
    FUZZ_CHECK(answer["token"] == fresh->token && answer["refreshToken"] == fresh->refresh_token, fresh->token);
  return 0;
}
