// A speak request's arguments: the rate (the first 8 bytes as a double), the language (up to
// the first "\0") and the text. The text is a prefix of the page's text of at most the limit
// in characters, and it follows "--", so it never reads as an option of the speech program.
#include <cmath>
#include <cstring>

#include "fuzz_check.h"
#include "main/speech_rules.h"
#include "shared_signin/text.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size < 8) return 0;
  double rate;
  std::memcpy(&rate, data, 8);
  if (std::isnan(rate)) return 0;  // a page's JSON number is never NaN
  std::string_view rest = fuzz::text(data + 8, size - 8);
  auto cut = rest.find('\0');
  std::optional<std::string> lang;
  if (cut != std::string_view::npos) {
    lang = std::string(rest.substr(0, cut));
    rest.remove_prefix(cut + 1);
  }

  std::string text = velto::cut_speech_text(rest);
  FUZZ_CHECK(rest.starts_with(text), text);
  if (shared_signin::is_valid_utf8(rest)) {
    FUZZ_CHECK(shared_signin::is_valid_utf8(text), text);
    auto units = shared_signin::utf8_to_utf16(text);
    std::size_t chars = 0;
    for (char16_t u : *units) chars += (u < 0xDC00 || u > 0xDFFF);
    FUZZ_CHECK(chars <= velto::SPEECH_TEXT_LIMIT, text);
    if (text.size() < rest.size()) FUZZ_CHECK(chars == velto::SPEECH_TEXT_LIMIT, text);
  }
  (void)velto::is_blank(text);

  auto args = velto::speak_arguments(text, velto::speech_rate(rate), lang);
  FUZZ_CHECK(args.size() == (lang ? 6u : 4u) && args[0] == "-r", text);
  long r = std::stol(args[1]);
  FUZZ_CHECK(r >= -90 && r <= 100, args[1]);
  if (lang) FUZZ_CHECK(args[2] == "-l" && args[3].find_first_of("-_") == std::string::npos, args[3]);
  FUZZ_CHECK(args[args.size() - 2] == "--" && args.back() == text, text);
  return 0;
}
