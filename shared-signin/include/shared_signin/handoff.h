// The browser hand-off address: where the main window goes to sign the page in with a ticket.
#pragma once
#include <string>
#include <string_view>

namespace shared_signin {

// Copies A-Z a-z 0-9 - . _ ~ and writes every other byte as "%" + two upper-case hex digits.
std::string percent_encode_component(std::string_view text);

// The path, query and fragment of an address, always beginning with "/" and never "//".
std::string clean_next_path(std::string_view address);

// PLATFORM_ORIGIN + "/api/sso/session?ticket=" + enc(ticket) + "&next=" + enc(next_path).
std::string sso_session_url(std::string_view ticket, std::string_view next_path);

// "https://" + the panel host: the origin of every sign-in call.
std::string platform_origin();

}  // namespace shared_signin
