// The process entry of the Windows build. There is no webview here, so a windowed start ends
// as a fatal error; the sign-in tools run as everywhere.
#include <windows.h>

#include <string>
#include <vector>

#include "main/command_line.h"
#include "main/entry.h"
#include "main/process.h"
#include "main/signin_cli.h"
#include "main/start_rules.h"
#include "weft/fatal.h"

namespace velto {

void apply_environment_defaults() {
  for (std::string name : {"WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_DISABLE_COMPOSITING_MODE"}) {
    std::wstring wide(name.begin(), name.end());
    if (GetEnvironmentVariableW(wide.c_str(), nullptr, 0) > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND) continue;
    if (!SetEnvironmentVariableW(wide.c_str(), L"1"))
      weft::fatal("setting " + name + "=1 failed: " + system_error_text(static_cast<int>(GetLastError())));
  }
}

namespace {

std::vector<std::string> process_arguments() {
  std::u16string line(reinterpret_cast<const char16_t*>(GetCommandLineW()));
  if (line.empty()) {
    // As the C run-time does: with no command line at all, the program's own path is argv[0].
    std::wstring path(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    line = u"\"" + std::u16string(reinterpret_cast<const char16_t*>(path.data()), n) + u"\"";
  }
  auto args = command_line_arguments(line);
  if (!args) weft::fatal("argument " + std::to_string(args.error()) + " of the command line is not well-formed UTF-16");
  return std::move(*args);
}

}  // namespace

void shell_main(int, char**) {
  // The C run-time's own argv is in the ANSI code page; ours comes from the wide command line.
  std::vector<std::string> args = process_arguments();
  if (auto tool = find_tool_flag(args)) run_signin_cli(*tool);
  apply_environment_defaults();
  weft::fatal("error while running velto desktop shell: this Windows build has no webview (WebView2)");
}

}  // namespace velto
