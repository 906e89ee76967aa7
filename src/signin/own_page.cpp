#include "signin/own_page.h"

namespace velto {

bool is_own_page(const weft::Invoke& call) {
  // Asked on every page command: the panel address is parsed once.
  static const auto panel = weft::parse_url(PANEL_URL);
  if (!panel) return false;
  const weft::Url& here = call.page;
  if (here.scheme != "https") return false;
  if (!here.host || !panel->host || *here.host != *panel->host) return false;
  return call.window.label() == "main";
}

}  // namespace velto
