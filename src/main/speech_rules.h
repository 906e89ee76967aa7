// How a speak request becomes the speech program's arguments.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto {

inline constexpr std::size_t SPEECH_TEXT_LIMIT = 400;  // Unicode scalar values

// The rate argument as a single-precision number; 1.0 when absent.
float speech_rate(std::optional<double> rate);

// The speech program's rate option, -90 to 100, in decimal.
std::string speech_rate_text(float rate);

// The language part of a tag: up to its first "-" or "_".
std::string speech_language(std::string_view lang);

// The first SPEECH_TEXT_LIMIT characters of a UTF-8 text.
std::string cut_speech_text(std::string_view text);

// True when the text is empty or Unicode white space only.
bool is_blank(std::string_view text);

// "-r" rate ["-l" language] "--" text.
std::vector<std::string> speak_arguments(std::string_view cut_text, float rate, const std::optional<std::string>& lang);

}  // namespace velto
