#include <string>
#include <vector>

#include "main/signin_cli.h"
#include "main/start_rules.h"
#include "main/window_part.h"

int main(int argc, char** argv) {
  // The tools first, before the window part and everything it links are loaded.
  if (auto tool = velto::find_tool_flag(std::vector<std::string>(argv, argv + argc))) velto::run_signin_cli(*tool);
  velto::run_window_part(argc, argv);
}
