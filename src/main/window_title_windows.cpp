#include <windows.h>

#include "main/start_rules.h"

namespace velto {

std::string title_for_ui_language(std::uint16_t lang_id) {
  // Primary language 0x29 is Persian; the sublanguage does not matter.
  if ((lang_id & 0x3FF) == 0x29) return "میزِ میرل";
  return "Mirel Desk";
}

std::string window_title() { return title_for_ui_language(GetUserDefaultUILanguage()); }

}  // namespace velto
