// The installer's "Installer Language" value, read with the registry query tool.
#include "boot_language.h"

namespace velto {

std::string read_boot_language(const weft::AppConfig& config) {
  constexpr std::uint32_t create_no_window = 0x08000000;
  return query_boot_language(config, create_no_window);
}

}  // namespace velto
