// Texts written into the init scripts of the windows.
#pragma once
#include <string>
#include <string_view>

namespace velto {

// A JavaScript string literal (double quotes, backslash escapes) whose value is `text`.
std::string quote_script_string(std::string_view text);

// The page bridge script, embedded at build time.
std::string_view bridge_script();

// The main window's init script: start address, boot language, bridge.
std::string main_init_script(std::string_view start_address, std::string_view boot_language);

// An extra window's init script: the panel address, bridge.
std::string window_init_script(std::string_view panel_address);

}  // namespace velto
