// The process entry of the shell.
#pragma once

namespace velto {

// Runs a sign-in tool or the windowed shell; ends the process either way.
[[noreturn]] void shell_main(int argc, char** argv);

// Sets WEBKIT_DISABLE_DMABUF_RENDERER and WEBKIT_DISABLE_COMPOSITING_MODE to "1" where absent.
void apply_environment_defaults();

}  // namespace velto
