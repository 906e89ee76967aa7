// The application's own page commands and their permissions.
#include "config/context.h"

namespace velto {

const std::vector<std::string_view>& app_commands() {
  static const std::vector<std::string_view> commands = {
      "velto_open_window",   "velto_window_ctl",   "velto_open_app_window", "velto_gate_open",
      "velto_gate_show",     "velto_app_ready",    "tts_available",         "tts_speak",
      "tts_stop",            "velto_update_begin", "velto_update_chunk",    "velto_update_install",
      "velto_signin_state",  "velto_signin_mint",  "velto_signin_share",    "velto_signin_forget",
      "velto_signin_forget_here",
      // Granted for the panel's sake; the dispatcher has no handler for them.
      "kemo_private_window", "kemo_set_options",   "kemo_devtools",
  };
  return commands;
}

weft::PermissionManifest app_manifest() { return weft::manifest_for_commands(app_commands()); }

}  // namespace velto
