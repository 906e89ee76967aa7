// The sign-in code's text rules: the UTF-8 check agrees with the strict conversions, which
// give each other back; trimming and the last token give parts of the text itself.
#include "fuzz_check.h"
#include "shared_signin/text.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view in = fuzz::text(data, size);
  const bool valid = shared_signin::is_valid_utf8(in);
  auto units = shared_signin::utf8_to_utf16(in);
  FUZZ_CHECK(units.has_value() == valid, in);
  if (units) {
    auto back = shared_signin::utf16_to_utf8(*units);
    FUZZ_CHECK(back && *back == in, in);
  }
  // The input's bytes as UTF-16 code units: any that come back are well-formed UTF-8.
  std::u16string raw(size / 2, u'\0');
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
  if (auto text = shared_signin::utf16_to_utf8(raw)) {
    FUZZ_CHECK(shared_signin::is_valid_utf8(*text), *text);
    FUZZ_CHECK(shared_signin::utf8_to_utf16(*text) == raw, *text);
  }

  std::string_view trimmed = shared_signin::trim_unicode_space(in);
  FUZZ_CHECK(trimmed.empty() || (trimmed.data() >= in.data() && trimmed.data() + trimmed.size() <= in.data() + in.size()),
             in);
  std::string_view token = shared_signin::last_unicode_token(in);
  FUZZ_CHECK(token.empty() || (token.data() >= in.data() && token.data() + token.size() <= in.data() + in.size()), in);
  FUZZ_CHECK(shared_signin::trim_unicode_space(token) == token, in);
  return 0;
}
