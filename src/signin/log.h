// The shell's sign-in log: one line on standard error, "[velto-signin] " + text.
#pragma once
#include <string_view>

namespace velto {

// Drops the line when the process has no standard error; any other failed write is fatal.
// Never hand it a token, ticket, address or error text.
void signin_log(std::string_view text);

}  // namespace velto
