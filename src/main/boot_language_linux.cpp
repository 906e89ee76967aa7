// No installer records a language here: the user's locale stands in for it.
#include <cstdlib>

#include "boot_language.h"

namespace velto {

std::string read_boot_language(const weft::AppConfig&) {
  // The messages locale as the C library would choose it.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value && *value) return boot_language_of_locale(value);
  }
  return "";
}

}  // namespace velto
