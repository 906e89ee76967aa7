// The URL parser: an input, optionally "\0" and a base. A parsed URL's serialisation parses
// again, without a base, to the same URL.
#include "fuzz_check.h"
#include "weft/url.h"

namespace {

void reparses(const weft::Url& url) {
  std::string href = url.href();
  auto again = weft::parse_url(href);
  FUZZ_CHECK(again.has_value(), href);
  FUZZ_CHECK(again->href() == href, href + " -> " + again->href());
  FUZZ_CHECK(again->origin() == url.origin(), href);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view in = fuzz::text(data, size);
  std::string_view input = in.substr(0, in.find('\0'));
  if (auto url = weft::parse_url(input)) reparses(*url);
  if (input.size() == in.size()) return 0;
  auto base = weft::parse_url(in.substr(input.size() + 1));
  if (!base) return 0;
  reparses(*base);
  if (auto url = weft::parse_url(input, &*base)) reparses(*url);
  return 0;
}
