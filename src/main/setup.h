// The setup hook: managed state, start-up hand-off, the main window and its companions.
#pragma once
#include <expected>
#include <string>

#include "weft/app.h"

namespace velto {

// What shell_main hands to the setup hook.
struct SetupArgs {
  std::string title;
  std::string start_address;
};

std::expected<void, std::string> setup_shell(weft::App& app, SetupArgs args);

}  // namespace velto
