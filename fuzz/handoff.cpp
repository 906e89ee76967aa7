// The hand-off address: the next path, read as a URL against the platform's origin the way
// the platform's page navigates to it, never leaves the platform's host.
#include "fuzz_check.h"
#include "shared_signin/handoff.h"
#include "velto/settings.h"
#include "weft/url.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const weft::Url origin = *weft::parse_url(shared_signin::platform_origin() + "/");
  std::string path = shared_signin::clean_next_path(fuzz::text(data, size));
  FUZZ_CHECK(path.starts_with('/') && !path.starts_with("//"), path);
  auto url = weft::parse_url(path, &origin);
  if (!url) return 0;
  FUZZ_CHECK(url->origin() == origin.origin(), path + " -> " + url->href());
  FUZZ_CHECK(url->username.empty() && url->password.empty(), path + " -> " + url->href());
  return 0;
}
