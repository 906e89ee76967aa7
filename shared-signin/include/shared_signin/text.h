// Small text rules shared by the sign-in code.
#pragma once
#include <string_view>

namespace shared_signin {

// Removes leading and trailing Unicode white space (White_Space property) from UTF-8 text.
// Ill-formed bytes are not white space.
std::string_view trim_unicode_space(std::string_view text);

// True when the bytes are well-formed UTF-8 (no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace shared_signin
