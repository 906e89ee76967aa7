// The Windows command line split into arguments by the C run-time's rules.
#pragma once
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace velto {

// The program name ends at the first space or tab outside quotes and takes no backslash rule;
// then 2n backslashes before a quote give n and the quote toggles quoting, 2n+1 give n and a
// literal quote, "" inside quotes is a literal quote. An empty line gives no argument.
std::vector<std::u16string> split_command_line(std::u16string_view line);

// Each argument as UTF-8; the error is the index of the first argument that is not
// well-formed UTF-16.
std::expected<std::vector<std::string>, std::size_t> command_line_arguments(std::u16string_view line);

// One argument quoted so that split_command_line gives it back unchanged.
std::u16string quote_argument(std::u16string_view arg);

}  // namespace velto
