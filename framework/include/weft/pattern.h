// Shell-style wildcards and the URL patterns of the access check.
#pragma once
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "weft/url.h"

namespace weft {

// fnmatch(3) without flags over the whole text: "*", "?", bracket expressions.
struct Glob {
  std::string source;
};
std::expected<Glob, std::string> compile_glob(std::string_view source);
bool glob_matches(const Glob& glob, std::string_view text);

// A compiled pattern of the URL Pattern standard, with missing or empty query and
// fragment and a missing, empty or "/" path widened to "*". Component patterns may use fixed
// text, "\" escapes, "{...}" groups and the full wildcard "*"; named groups, regular-expression
// groups and modifiers are refused with an error that names the source.
struct UrlPattern {
  std::string source;
  struct Compiled;
  std::shared_ptr<const Compiled> compiled;
};
std::expected<UrlPattern, std::string> compile_url_pattern(std::string_view source);
bool url_pattern_matches(const UrlPattern& pattern, const Url& url);

}  // namespace weft
