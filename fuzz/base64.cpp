// The base64 reader against a plain decoder of the same rule: tab, LF, CR and space are
// skipped, the first "=" ends the text, any other byte outside the alphabet is an error,
// left-over bits are dropped. Reading into a reused buffer gives the same bytes.
#include "fuzz_check.h"
#include "main/update.h"

namespace {

std::optional<std::vector<std::uint8_t>> plain_decode(std::string_view text) {
  static const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view text = fuzz::text(data, size);
  auto ours = velto::decode_base64(text);
  auto plain = plain_decode(text);
  FUZZ_CHECK(ours.has_value() == plain.has_value(), text);
  if (ours) FUZZ_CHECK(*ours == *plain, text);

  static std::vector<std::uint8_t> reused(1000, 0xAA);
  auto into = velto::decode_base64_into(text, reused);
  FUZZ_CHECK(into.has_value() == ours.has_value(), text);
  if (into) FUZZ_CHECK(reused == *ours, text);
  return 0;
}
