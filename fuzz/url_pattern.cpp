// URL patterns and the access list's wildcards: a pattern, "\0", then a URL. Compiling and
// matching never fail hard; a wildcard matches exactly as fnmatch(3) without flags does.
#include <fnmatch.h>

#include "fuzz_check.h"
#include "weft/pattern.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view in = fuzz::text(data, size);
  auto cut = in.find('\0');
  std::string_view source = in.substr(0, cut);
  std::string_view subject = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);

  if (auto pattern = weft::compile_url_pattern(source)) {
    if (auto url = weft::parse_url(subject)) (void)weft::url_pattern_matches(*pattern, *url);
    if (auto self = weft::parse_url(source)) (void)weft::url_pattern_matches(*pattern, *self);
  }

  if (auto glob = weft::compile_glob(source)) {
    bool ours = weft::glob_matches(*glob, subject);
    // fnmatch reads C strings: compare only where neither text holds a NUL.
    if (subject.find('\0') == std::string_view::npos) {
      std::string pat(source), text(subject);
      bool libc = ::fnmatch(pat.c_str(), text.c_str(), 0) == 0;
      FUZZ_CHECK(ours == libc, pat + " ~ " + text);
    }
  }
  return 0;
}
