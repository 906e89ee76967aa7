// The bridge script's bytes live in a generated source of the build.
#include <cstddef>

#include "main/script_text.h"

extern const unsigned char resource_bridge_js[];
extern const std::size_t resource_bridge_js_size;

namespace velto {

std::string_view bridge_script() {
  return {reinterpret_cast<const char*>(resource_bridge_js), resource_bridge_js_size};
}

}  // namespace velto
