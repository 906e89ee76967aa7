// The download name cleaner and the copy names: a name the folder can take (1 to 255 bytes
// of UTF-8, no path separator, no control character, no dot or space at either end) for any
// name a page or server suggests.
#include "downloads.h"
#include "fuzz_check.h"
#include "shared_signin/text.h"

namespace {

void fits(const std::string& name, std::string_view given) {
  const std::string both = std::string(given) + " -> " + name;
  FUZZ_CHECK(!name.empty() && name.size() <= 255, both);
  FUZZ_CHECK(shared_signin::is_valid_utf8(name), both);
  FUZZ_CHECK(name.find_first_of("/\\") == std::string::npos, both);
  for (unsigned char c : name) FUZZ_CHECK(c >= 0x20 && c != 0x7F, both);
  FUZZ_CHECK(name.front() != '.' && name.front() != ' ', both);
  FUZZ_CHECK(name.back() != '.' && name.back() != ' ', both);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view given = fuzz::text(data, size);
  std::string name = weft::detail::clean_download_name(given);
  fits(name, given);
  FUZZ_CHECK(weft::detail::download_copy_name(name, 0) == name, name);
  for (int n : {1, 42, 9999}) fits(weft::detail::download_copy_name(name, n), given);
  return 0;
}
