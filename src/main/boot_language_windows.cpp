// The installer's "Installer Language" value, read with the system's registry query tool.
#include "boot_language.h"
#include "process.h"

namespace velto {

std::string read_boot_language(const weft::AppConfig& config) {
  constexpr std::uint32_t create_no_window = 0x08000000;
  auto reg = system_program("reg");
  if (!reg) return "";
  return query_boot_language(config, *reg, create_no_window);
}

}  // namespace velto
