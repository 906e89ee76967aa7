// The windowed shell, started by the program's entry once it has found no tool flag.
#pragma once

namespace velto {

// Runs the windowed shell (shell_main); ends the process. On Linux the windowed shell is a
// module beside the executable, loaded here: only it links the toolkit and the webview, whose
// loading alone takes a hundred milliseconds that the command-line tools then do not pay.
[[noreturn]] void run_window_part(int argc, char** argv);

}  // namespace velto
