// Starting a downloaded installer on Windows, not waited for.
#include "process.h"
#include "shared_signin/text.h"
#include "update.h"

namespace velto {
namespace {

std::string utf8_path(const std::filesystem::path& path) {
  const std::wstring& w = path.native();
  return shared_signin::utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()))
      .value_or(path_text(path));
}

// Letters, digits, ".", "_" and "-": what the download's name is cleaned to, and nothing that
// the command interpreter reads inside quotes.
bool plain_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-'))
      return false;
  return true;
}

}  // namespace

std::expected<void, std::string> launch_installer(const std::filesystem::path& path) {
  std::string name = path_text(path.filename());
  std::string lower = name;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  ProcessSpec spec;
  spec.in = Stdio::Inherit;
  spec.out = Stdio::Null;
  spec.err = Stdio::Null;
  if (lower.ends_with(".exe") || lower.ends_with(".msi")) {
    // The command interpreter expands "%name%" and "!name!" even inside quotes (and some
    // interpreters expand the result again), so the folder never stands on its command line:
    // it is the child's current folder, and the start command opens ".\" and the plain name.
    if (!plain_name(name))
      return std::unexpected(std::string("the installer's name holds characters other than letters, digits, \".\", \"_\" and \"-\""));
    auto cmd = system_program("cmd");
    if (!cmd) return std::unexpected(cmd.error());
    spec.command_line = "\"" + *cmd + "\" /C start \"\" \".\\" + name + "\" /S /UPDATE /R";
    spec.working_dir = utf8_path(path.parent_path());
    spec.creation_flags = 0x08000000;  // CREATE_NO_WINDOW
  } else if (lower.ends_with(".appimage")) {
    spec.argv = {utf8_path(path)};
  } else {
    spec.argv = {"xdg-open", utf8_path(path)};
  }
  return spawn_detached(spec);
}

}  // namespace velto
