// A second copy of the program on another address: no flags, inherited handles, not watched.
#include "main/process.h"

namespace velto {

std::expected<void, std::string> start_second_copy(const std::string& address) {
  auto program = current_executable();
  if (!program) return std::unexpected(program.error());
  return spawn_detached({.argv = {*program, address}});
}

}  // namespace velto
