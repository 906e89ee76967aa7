#include "main/start_rules.h"

#include <algorithm>
#include <cstdlib>

#include <unicode/utf8.h>

#include "weft/url.h"

namespace velto {

namespace {
bool valid_utf8(std::string_view text) {
  std::int32_t i = 0;
  const auto n = static_cast<std::int32_t>(text.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(text.data(), i, n, c);
    if (c < 0) return false;
  }
  return true;
}
}  // namespace

std::string choose_start_address(const std::vector<std::string>& args, std::string_view panel_url) {
  std::string panel(panel_url);
  if (args.size() < 2) return panel;
  const std::string& candidate = args[1];
  // The address goes into page scripts as written; bytes that are no text cannot.
  if (!valid_utf8(candidate)) return panel;
  auto url = weft::parse_url(candidate);
  auto base = weft::parse_url(panel);
  if (!url || !base) return panel;
  if (url->scheme != "https" || !url->host || !base->host || *url->host != *base->host) return panel;
  return candidate;
}

std::string messages_locale() {
  // setlocale(LC_MESSAGES, "") looks at these, in this order, and takes the first non-empty.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return "C";
}

std::string title_for_locale(std::string_view locale) {
  std::string_view language = locale.substr(0, locale.find_first_of("_.@"));
  if (language == "fa") return "میزِ میرل";
  return "Mirel Desk";
}

}  // namespace velto
