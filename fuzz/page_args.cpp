// Page arguments: the repair gives UTF-8, the parse equals the plain parse of the repaired
// text (long strings lifted out and put back included), and the argument readers agree
// with the value they read.
#include "fuzz_check.h"
#include "json_depth.h"
#include "shared_signin/text.h"
#include "weft/app.h"


extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view text = fuzz::text(data, size);
  std::string repaired = weft::replace_lone_surrogates(text);
  FUZZ_CHECK(shared_signin::is_valid_utf8(repaired), repaired);

  auto value = weft::parse_page_json(text);
  if (text.find('\0') != std::string_view::npos) {
    // nlohmann's parser would stop at the NUL; no JSON holds one.
    FUZZ_CHECK(!value, text);
    return 0;
  }
  auto plain = nlohmann::json::parse(repaired, nullptr, false);
  const std::size_t limit = weft::kMaxArgDepth + (plain.is_object() ? 1 : 0);
  if (!value && value.error() == "the arguments are nested deeper than 512 levels") {
    // Refused for its nesting before the parse: a text that parses must nest that deep.
    FUZZ_CHECK(plain.is_discarded() || fuzz::depth(plain) > limit, text);
    return 0;
  }
  FUZZ_CHECK(value.has_value() == !plain.is_discarded(), text);
  if (!value) return 0;
  FUZZ_CHECK(fuzz::depth(*value) <= limit, text);
  FUZZ_CHECK(*value == plain, text);
  if (!value->is_object()) return 0;

  weft::Invoke call{"fuzz", weft::Payload{*value}, weft::Window(nullptr, "main"), weft::Reply(nullptr), weft::Url{}};
  for (const auto& [key, v] : value->items()) {
    auto t = weft::arg_text(call, key);
    FUZZ_CHECK(t.has_value() == v.is_string(), key);
    auto view = weft::arg_text_view(call, key);
    FUZZ_CHECK(view.has_value() == t.has_value() && (!t || *view == *t), key);
    auto opt = weft::arg_opt_text(call, key);
    FUZZ_CHECK(opt.has_value() == (v.is_string() || v.is_null()), key);
    auto f = weft::arg_opt_f64(call, key);
    FUZZ_CHECK(f.has_value() == (v.is_number() || v.is_null()), key);
    auto u = weft::arg_opt_u64(call, key);
    FUZZ_CHECK(u.has_value() == (v.is_number_unsigned() || v.is_null()), key);
    if (u && *u) FUZZ_CHECK(**u == v.get<std::uint64_t>(), key);
  }
  return 0;
}
