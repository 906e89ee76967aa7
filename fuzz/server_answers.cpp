// The readers of the platform's answers, on the body as the client reads it.
#include "fuzz_check.h"
#include "shared_signin/http.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  auto answer = nlohmann::json::parse(fuzz::text(data, size), nullptr, false);
  if (answer.is_discarded()) return 0;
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
