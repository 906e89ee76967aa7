// The base64 reader against a plain letter-by-letter decoder of the same rule. Reading into a
// reused buffer gives the same bytes.
#include "fuzz_check.h"
#include "main/update.h"
#include "../tests/support/plain_base64.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view text = fuzz::text(data, size);
  auto ours = velto::decode_base64(text);
  auto plain = plain_base64(text);
  FUZZ_CHECK(ours.has_value() == plain.has_value(), text);
  if (ours) FUZZ_CHECK(*ours == *plain, text);

  static std::vector<std::uint8_t> reused(1000, 0xAA);
  auto into = velto::decode_base64_into(text, reused);
  FUZZ_CHECK(into.has_value() == ours.has_value(), text);
  if (into) FUZZ_CHECK(reused == *ours, text);
  return 0;
}
