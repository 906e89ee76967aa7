// The environment's bytes, as the C library keeps them.
#include <cstdlib>

#include "environment.h"
#include "shared_signin/text.h"

namespace shared_signin::detail {

std::optional<std::filesystem::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::filesystem::path(value);
}

std::string env_utf8(const char* name) {
  const char* value = std::getenv(name);
  return value && is_valid_utf8(value) ? std::string(value) : std::string();
}

}  // namespace shared_signin::detail
