#pragma once
#include <string_view>

namespace weft {
// Writes "fatal error: <message>" to standard error (dropped when there is none) and ends
// the process at once with abort(): no destructors, no exit handlers.
[[noreturn]] void fatal(std::string_view message);
}  // namespace weft
