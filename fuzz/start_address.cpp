// The start address from the command line: the panel address, or the argument as written
// when it is an https address on the panel's host.
#include "fuzz_check.h"
#include "main/start_rules.h"
#include "velto/settings.h"
#include "weft/url.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const std::string panel = std::string("https://") + velto::settings::panel_host + "/app/mirel-desk";
  std::string given(fuzz::text(data, size));
  std::string start = velto::choose_start_address({"velto-mirel-desk", given}, panel);
  if (start == panel) return 0;
  FUZZ_CHECK(start == given, start);
  auto url = weft::parse_url(start);
  FUZZ_CHECK(url && url->scheme == "https" && url->host == velto::settings::panel_host, start);
  return 0;
}
