// Stand-in until the command-line sign-in tools are built.
#include <cstdio>
#include <cstdlib>

#include "main/signin_cli.h"

namespace velto {

void run_signin_cli(SigninTool) {
  std::fputs("shared sign-in: unavailable\n", stdout);
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace velto
