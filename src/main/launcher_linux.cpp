// The program's entry on Linux. The executable holds only this and the command-line tools; the
// windowed shell is the module beside it, loaded when no tool flag is given. Only the module
// links the toolkit and the webview, whose loading alone takes about a hundred milliseconds,
// which the tools then do not pay.
#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "main/signin_cli.h"
#include "main/start_rules.h"
#include "main/tool_output.h"
#include "weft/fatal.h"

int main(int argc, char** argv) {
  // Before anything opens a file: started with a closed standard error, the display connection
  // would otherwise get descriptor 2, and the first log line would go into its socket.
  velto::hold_standard_descriptors();
  if (auto tool = velto::find_tool_flag(std::vector<std::string>(argv, argv + argc))) velto::run_signin_cli(*tool);

  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) weft::fatal("cannot find the program's own file: " + ec.message());
  auto module = exe.parent_path() / VELTO_WINDOW_MODULE;
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) weft::fatal(std::string("cannot load the window part: ") + ::dlerror());
  auto* entry = reinterpret_cast<void (*)(int, char**)>(::dlsym(handle, "velto_window_main"));
  if (!entry) weft::fatal(std::string("the window part has no entry: ") + ::dlerror());
  entry(argc, argv);
  std::_Exit(0);  // the entry never returns
}
