// The record reader. Any input: a valid record that reads writes back to text that reads as
// the same record. Differentially: the input as a JSON value under a member name (the first byte
// picks where the member goes) added to a valid record leaves the record readable and the
// same, as the shared form's rule says other keys are ignored.
#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "shared_signin/record.h"
#include "shared_signin/text.h"
#include "weft/app.h"

namespace {

using shared_signin::SharedRecord;

bool same(const SharedRecord& a, const SharedRecord& b) {
  return a.v == b.v && a.user_id == b.user_id && a.refresh_token == b.refresh_token && a.updated_at == b.updated_at;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view in = fuzz::text(data, size);
  // The writer takes checked records only: their byte sets need no escaping.
  if (auto rec = shared_signin::parse_shared_record_json(in); rec && shared_signin::shared_record_valid(*rec)) {
    auto again = shared_signin::parse_shared_record_json(shared_signin::shared_record_to_json(*rec));
    FUZZ_CHECK(again && same(*again, *rec), in);
  }

  if (in.empty()) return 0;
  const unsigned place = static_cast<unsigned char>(in[0]) % 5;
  in.remove_prefix(1);
  auto cut = in.find('\0');
  if (cut == std::string_view::npos) return 0;
  std::string_view name = in.substr(0, cut), value = in.substr(cut + 1);
  // Any JSON value, lone surrogate escapes included (the grammar allows them). nlohmann's
  // parser takes a NUL byte for the end of the text, so a value with one is no judge.
  if (!shared_signin::is_valid_utf8(name) || !shared_signin::is_valid_utf8(value) ||
      value.find('\0') != std::string_view::npos ||
      !nlohmann::json::accept(weft::replace_lone_surrogates(value)))
    return 0;
  if (name == "v" || name == "user_id" || name == "refresh_token" || name == "updated_at") return 0;

  const SharedRecord expected{1, "user_1", "abcdefghijklmnop", 1700000000000};
  const std::string members[] = {R"("v":1)", R"("user_id":"user_1")", R"("refresh_token":"abcdefghijklmnop")",
                                 R"("updated_at":1700000000000)"};
  const std::string extra = nlohmann::json(std::string(name)).dump() + ":" + std::string(value);
  std::string text = "{";
  for (unsigned i = 0; i <= 4; ++i) {
    if (i == place) text += extra + (i < 4 ? "," : "");
    if (i < 4) text += members[i] + (i < 3 || place == 4 ? "," : "");
  }
  text += "}";
  auto rec = shared_signin::parse_shared_record_json(text);
  FUZZ_CHECK(rec.has_value(), text);
  FUZZ_CHECK(same(*rec, expected), text);
  return 0;
}
