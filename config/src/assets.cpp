// The embedded front-end assets and the default window icon.
#include <cstddef>

#include "config/context.h"

// The stub page, packed with brotli when the shell is built.
extern const unsigned char velto_stub_index_html[];
extern const std::size_t velto_stub_index_html_size;

namespace velto::generated {
extern const std::uint8_t window_icon_rgba[1024];  // rendered from the icon art at build time
}

namespace velto {

weft::WindowIcon default_window_icon() { return {generated::window_icon_rgba, 16, 16}; }

weft::AssetTable build_asset_table() {
  weft::AssetTable table;
  table.assets.emplace("/index.html",
                       std::vector<std::uint8_t>(velto_stub_index_html,
                                                 velto_stub_index_html + velto_stub_index_html_size));
  return table;
}

}  // namespace velto
