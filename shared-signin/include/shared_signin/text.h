// Small text rules shared by the sign-in code.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace shared_signin {

// Removes leading and trailing Unicode white space (White_Space property) from UTF-8 text.
// Ill-formed bytes are not white space.
std::string_view trim_unicode_space(std::string_view text);

// The last non-empty run between Unicode white space in UTF-8 text; ill-formed bytes are
// not white space. Empty when the text holds no such run.
std::string_view last_unicode_token(std::string_view text);

// True when the bytes are well-formed UTF-8 (no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Strict conversions: an unpaired surrogate or an ill-formed byte sequence gives nothing.
std::optional<std::string> utf16_to_utf8(std::u16string_view text);
std::optional<std::u16string> utf8_to_utf16(std::string_view text);

}  // namespace shared_signin
