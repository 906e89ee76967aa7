#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "main/window_part.h"
#include "weft/fatal.h"

namespace velto {

void run_window_part(int argc, char** argv) {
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

}  // namespace velto
