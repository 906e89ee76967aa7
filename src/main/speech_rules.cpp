/*
 * Turns the text, rate and language of a speak request into an argument list, without shared state
 * or input and output. The caller cuts the text first, tests the cut for blankness, and passes it
 * with the converted rate to speak_arguments.
 */
#include "main/speech_rules.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace velto {

float speech_rate(std::optional<double> rate) {
  if (!rate) return 1.0f;
  // Out-of-range doubles would not convert; their nearest float is the largest one.
  return static_cast<float>(std::clamp(*rate, -static_cast<double>(FLT_MAX), static_cast<double>(FLT_MAX)));
}

std::string speech_rate_text(float rate) {
  // Normal speed is 0: 1.5 gives 50, 5 is held to 2 and gives 100, and 0 is raised to 0.1 and
  // gives -90.
  float r = std::min(std::max(rate, 0.1f), 2.0f);
  float x = (r - 1.0f) * 100.0f;
  long n = std::lround(x);
  n = std::clamp(n, -100L, 100L);
  return std::to_string(n);
}

std::string speech_language(std::string_view lang) { return std::string(lang.substr(0, lang.find_first_of("-_"))); }

std::string cut_speech_text(std::string_view text) {
  std::int32_t i = 0;
  const auto n = static_cast<std::int32_t>(text.size());
  // Steps over whole characters, so the cut never splits a valid UTF-8 sequence.
  for (std::size_t count = 0; i < n && count < SPEECH_TEXT_LIMIT; ++count) U8_FWD_1(text.data(), i, n);
  return std::string(text.substr(0, static_cast<std::size_t>(i)));
}

bool is_blank(std::string_view text) {
  std::int32_t i = 0;
  const auto n = static_cast<std::int32_t>(text.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(text.data(), i, n, c);
    // Malformed bytes give a negative value and count as not blank.
    if (c < 0 || !u_isUWhiteSpace(c)) return false;
  }
  return true;
}

std::vector<std::string> speak_arguments(std::string_view cut_text, float rate, const std::optional<std::string>& lang) {
  std::vector<std::string> args{"-r", speech_rate_text(rate)};
  if (lang) {
    args.push_back("-l");
    args.push_back(speech_language(*lang));
  }
  // Keeps a text that begins with "-" from being read as an option.
  args.push_back("--");
  args.emplace_back(cut_text);
  return args;
}

}  // namespace velto
