// Decisions taken from the command line and the environment at start.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main/signin_cli.h"

namespace velto {

// The tool whose flag stands anywhere in the argument list (program name included).
std::optional<SigninTool> find_tool_flag(const std::vector<std::string>& args);

// The first argument as written when it is an https address on the panel host, else the
// panel address.
std::string choose_start_address(const std::vector<std::string>& args, std::string_view panel_url);

// The locale name that decides message texts: LC_ALL, LC_MESSAGES, then LANG; "C" when unset.
std::string messages_locale();

// "میزِ میرل" for a locale whose language is Persian ("fa"), else "Mirel Desk".
std::string title_for_locale(std::string_view locale);

// Windows: "میزِ میرل" when the primary language (id & 0x3FF) is Persian (0x29), else "Mirel Desk".
std::string title_for_ui_language(std::uint16_t lang_id);

// The window title for the user's interface language.
std::string window_title();

}  // namespace velto
