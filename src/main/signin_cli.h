// The two command-line sign-in tools.
#pragma once

namespace velto {

enum class SigninTool { State, Signout };

// Runs the tool, writes its one line and ends the process (status 0, or 2 for a failed sign-out).
[[noreturn]] void run_signin_cli(SigninTool tool);

}  // namespace velto
