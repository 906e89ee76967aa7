// The event payload path: a page's emit arguments, read as the framework reads them, and the
// payload written into the delivery script as the framework writes it. The payload written
// out is UTF-8 and reads back as the same value, and no reader or writer meets a nesting
// deeper than the arguments' bound.
#include "fuzz_check.h"
#include "json_depth.h"
#include "shared_signin/text.h"
#include "weft/app.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  auto args = weft::parse_page_args("emit", fuzz::text(data, size));
  if (!args) return 0;
  FUZZ_CHECK(fuzz::depth(*args) <= weft::kMaxArgDepth + 1, "nesting past the bound");
  if (!args->is_object()) return 0;
  auto payload = args->find("payload");
  if (payload == args->end()) return 0;
  const std::string written = payload->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  FUZZ_CHECK(shared_signin::is_valid_utf8(written), written);
  auto back = nlohmann::json::parse(written, nullptr, false);
  FUZZ_CHECK(!back.is_discarded() && back == *payload, written);
  return 0;
}
