// A letter-by-letter base64 decoder of the shell's rule, the reference the fast reader is checked
// against: tab, LF, CR and space are skipped, the first "=" ends the text, any other byte outside
// the alphabet is an error, left-over bits are dropped.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

inline std::optional<std::vector<std::uint8_t>> plain_base64(std::string_view text) {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::uint8_t> out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ') continue;
    if (c == '=') break;
    auto v = alphabet.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    bits = (bits << 6 | static_cast<std::uint32_t>(v)) & 0xFFFFFF;
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> count));
    }
  }
  return out;
}
