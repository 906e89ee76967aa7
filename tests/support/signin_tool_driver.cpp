// Runs the sign-in tools by their flags, as the program's entry does, for tests that need the
// tools before (or without) the windowed shell.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "main/signin_cli.h"
#include "weft/fatal.h"

// Used only while the framework's own definition is not linked in.
[[gnu::weak]] void weft::fatal(std::string_view message) {
  std::fprintf(stderr, "fatal error: %.*s\n", static_cast<int>(message.size()), message.data());
  std::abort();
}

int main(int argc, char** argv) {
  bool state = false, signout = false;
  for (int i = 0; i < argc; ++i) {
    std::string_view arg = argv[i];
    state = state || arg == "--velto-signin-state";
    signout = signout || arg == "--velto-signout";
  }
  if (state) velto::run_signin_cli(velto::SigninTool::State);
  if (signout) velto::run_signin_cli(velto::SigninTool::Signout);
  return 64;
}
