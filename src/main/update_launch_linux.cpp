// Starting a downloaded installer, not waited for.
#include "process.h"
#include "update.h"
#include "update_folder.h"

namespace velto {

std::expected<void, std::string> launch_installer(const std::filesystem::path& path) {
  std::string name = path_text(path.filename());
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  ProcessSpec spec;
  spec.in = Stdio::Inherit;
  spec.out = Stdio::Null;
  spec.err = Stdio::Null;
  if (name.ends_with(".exe") || name.ends_with(".msi")) {
    spec.argv = {"cmd", "/C", "start", "", path.string(), "/S", "/UPDATE", "/R"};
    spec.creation_flags = 0x08000000;  // CREATE_NO_WINDOW
  } else if (name.ends_with(".appimage")) {
    if (auto exec = make_owner_executable(path); !exec) return exec;
    spec.argv = {path.string()};
  } else {
    spec.argv = {"xdg-open", path.string()};
  }
  return spawn_detached(spec);
}

}  // namespace velto
