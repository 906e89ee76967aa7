// The installer-name cleaner and the kind: a cleaned name is 1 to 128 bytes of
// [A-Za-z0-9._-] with no dot at either end, taken in order from the last path part of the
// given name, so it never names a folder or leaves the update folder.
#include "fuzz_check.h"
#include "main/update.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view given = fuzz::text(data, size);
  auto name = velto::sanitize_installer_name(given);
  if (!name) return 0;
  FUZZ_CHECK(!name->empty() && name->size() <= 128, *name);
  FUZZ_CHECK(name->front() != '.' && name->back() != '.', *name);
  for (char c : *name)
    FUZZ_CHECK((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                   c == '_',
               *name);
  std::string_view last = given.substr(given.find_last_of("/\\") == std::string_view::npos ? 0 : given.find_last_of("/\\") + 1);
  std::size_t at = 0;
  for (char c : *name) {
    at = last.find(c, at);
    FUZZ_CHECK(at != std::string_view::npos, *name);
    ++at;
  }
  if (auto kind = velto::installer_kind(*name)) {
    FUZZ_CHECK(name->size() >= kind->size(), *name);
    for (std::size_t i = 0; i < kind->size(); ++i) {
      char c = (*name)[name->size() - kind->size() + i];
      FUZZ_CHECK((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) == (*kind)[i], *name);
    }
  }
  return 0;
}
