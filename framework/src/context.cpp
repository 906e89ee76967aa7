// Semantic versions, the embedded asset lookup and the component-qualified command key.
#include "weft/context.h"

#include <brotli/decode.h>

#include <charconv>
#include <memory>

namespace weft {
namespace {

// Compares ASCII ranges directly, so the result does not depend on the locale and the bytes of a
// multi-byte character are rejected.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A numeric core part: digits only, no leading zero (except "0" itself), fits 64 bits.
std::optional<std::uint64_t> numeric_part(std::string_view text) {
  // Empty text comes from input such as "1..2". "0" passes, "01" does not.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  for (char c : text)
    if (!is_digit(c)) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The text is all digits by now, so what fails here is a value above 18446744073709551615.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Dot-separated non-empty identifiers of [0-9A-Za-z-]; in a pre-release part a purely
// numeric identifier may not have a leading zero.
bool valid_identifiers(std::string_view text, bool pre_release) {
  if (text.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    // With no further dot the count is npos and substr runs to the end. For "a." the last round
    // starts at the end of the text, gets an empty identifier and fails.
    std::string_view ident = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (ident.empty()) return false;
    bool numeric = true;
    for (char c : ident) {
      if (!is_ident_char(c)) return false;
      numeric = numeric && is_digit(c);
    }
    // "01" fails in a pre-release but passes in build metadata; "0a" passes in both, as it is not
    // purely numeric.
    if (pre_release && numeric && ident.size() > 1 && ident[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

// The build part is cut off first because it may contain dashes: "1.0.0-rc.1+a-b" gives build
// "a-b", then pre-release "rc.1", then core "1.0.0". Searching for the dash first would split
// "1.0.0+a-b" inside its build part.
std::optional<SemVer> parse_semver(std::string_view text) {
  std::string_view build;
  if (std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    build = text.substr(plus + 1);
    if (!valid_identifiers(build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  std::string_view pre;
  // Only the first dash separates; later ones belong to the pre-release, as in "1.0.0-x-y".
  if (std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    if (!valid_identifiers(pre, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  std::size_t first = text.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::size_t second = text.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto major = numeric_part(text.substr(0, first));
  auto minor = numeric_part(text.substr(first + 1, second - first - 1));
  auto patch = numeric_part(text.substr(second + 1));  // a further '.' makes this fail
  if (!major || !minor || !patch) return std::nullopt;
  return SemVer{*major, *minor, *patch, std::string(pre), std::string(build)};
}

// Assets are stored Brotli-compressed and unpacked anew at each call. The key must match exactly,
// and an unknown key and a stream that does not decode both give nullopt.
std::optional<std::vector<std::uint8_t>> asset_lookup(const AssetTable& table, std::string_view key) {
  auto found = table.assets.find(std::string(key));
  if (found == table.assets.end()) return std::nullopt;
  const std::vector<std::uint8_t>& packed = found->second;

  // The deleter frees the decoder on every return path below.
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::uint8_t chunk[16384];
  std::size_t avail_in = packed.size();
  const std::uint8_t* next_in = packed.data();
  while (true) {
    // The output window is reset each round, while avail_in and next_in carry on from where the
    // decoder stopped. A 40000-byte asset arrives as 16384, 16384 and 7232 bytes.
    std::size_t avail_out = sizeof chunk;
    std::uint8_t* next_out = chunk;
    BrotliDecoderResult result = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in,
                                                               &avail_out, &next_out, nullptr);
    // Appended before the result is examined, because the final successful round usually delivers
    // bytes too.
    out.insert(out.end(), chunk, next_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) break;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // corrupt or truncated stream: answer nothing rather than half a page
  }
  if (avail_in != 0) return std::nullopt;  // bytes after the end of the stream
  return out;
}

// Component "window" and command "get_title" give "@window/get_title".
std::string component_command_key(std::string_view component, std::string_view command) {
  std::string key = "@";
  key += component;
  key += '/';
  key += command;
  return key;
}

}  // namespace weft
