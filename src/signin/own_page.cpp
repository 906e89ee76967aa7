#include "signin/own_page.h"

namespace velto {

bool is_own_page(const weft::Window& window) {
  auto panel = weft::parse_url(PANEL_URL);
  if (!panel) return false;
  auto here = window.url();
  if (!here) return false;
  if (here->scheme != "https") return false;
  if (!here->host || !panel->host || *here->host != *panel->host) return false;
  return window.label() == "main";
}

}  // namespace velto
