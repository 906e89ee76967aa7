// The boot-language values: the registry tool's output read as its last token, an unsigned
// 32-bit decimal number with an optional "+", against a plain reading; the language of a
// locale name and of a language id is one of the three or empty.
#include <charconv>

#include "fuzz_check.h"
#include "main/boot_language.h"
#include "shared_signin/text.h"

namespace {

bool known(const std::string& lang) { return lang.empty() || lang == "fa" || lang == "en" || lang == "ar"; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view in = fuzz::text(data, size);
  auto ours = velto::parse_reg_query_output(in);
  std::string_view token = shared_signin::last_unicode_token(in);
  if (token.starts_with('+')) token.remove_prefix(1);
  std::optional<std::uint32_t> plain;
  std::uint32_t v = 0;
  if (!token.empty() && token[0] != '+' && token[0] != '-') {
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
    if (ec == std::errc() && end == token.data() + token.size()) plain = v;
  }
  FUZZ_CHECK(ours == plain, in);
  if (ours) FUZZ_CHECK(known(velto::boot_language_for(*ours)), in);
  FUZZ_CHECK(known(velto::boot_language_of_locale(in)), in);
  return 0;
}
