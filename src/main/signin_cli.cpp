#include "main/signin_cli.h"

#include <cstdlib>
#include <string>

#include "main/tool_output.h"
#include "shared_signin/context.h"
#include "shared_signin/logout.h"

namespace velto {

void run_signin_cli(SigninTool tool) {
  hold_standard_handles();
  std::string line;
  ToolStream stream = ToolStream::Out;
  int status = 0;
  {
    // The switch for shared sign-in is not read here: the tools work the same either way.
    auto context = shared_signin::make_signin_context();
    if (tool == SigninTool::State) {
      auto record = shared_signin::read_shared_record(context);
      // A store failure reads as signed out; its text is not shown.
      line = record && *record ? "shared sign-in: signed in\n" : "shared sign-in: signed out\n";
    } else {
      auto removed = shared_signin::shared_logout(context);
      if (removed) {
        line = *removed ? "shared sign-in: signed out (record removed)\n" : "shared sign-in: signed out (no record)\n";
      } else {
        line = std::string("shared sign-in: sign-out failed (") + shared_signin::to_text(removed.error()) + ")\n";
        stream = ToolStream::Err;
        status = 2;
      }
    }
  }  // the context goes before the line is written and the process ends
  write_tool_line(stream, line);
  std::exit(status);
}

}  // namespace velto
