// The sign-out stamp reader, against a plain reading of the same rule: Unicode white space
// around an optional sign and decimal digits that fit a signed 64-bit number; else 0.
#include <charconv>

#include "fuzz_check.h"
#include "shared_signin/folder.h"
#include "shared_signin/text.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view in = fuzz::text(data, size);
  std::int64_t ours = shared_signin::parse_signed_out_at(in);

  std::string_view t = shared_signin::trim_unicode_space(in);
  const bool plus = t.starts_with('+');
  if (plus) t.remove_prefix(1);
  std::int64_t plain = 0;
  // from_chars takes a "-" but no "+", and nothing but digits after the sign.
  if (!t.empty() && t[0] != '+' && !(t[0] == '-' && (plus || t.size() < 2 || t[1] < '0' || t[1] > '9'))) {
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec == std::errc() && end == t.data() + t.size()) plain = v;
  }
  FUZZ_CHECK(ours == plain, std::string(in) + " -> " + std::to_string(ours) + " vs " + std::to_string(plain));
  return 0;
}
