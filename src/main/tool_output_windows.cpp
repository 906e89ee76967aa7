#include <windows.h>

#include <string>

#include "main/tool_output.h"
#include "weft/fatal.h"

namespace velto {

void hold_standard_descriptors() {
  // A windowed program without redirected handles has none, and no file takes a handle's
  // place; a line to a missing handle is dropped by write_tool_line, so there is nothing to hold.
}

void hold_standard_handles() { hold_standard_descriptors(); }

void write_tool_line(ToolStream stream, std::string_view line) {
  HANDLE handle = GetStdHandle(stream == ToolStream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  while (!line.empty()) {
    DWORD n = 0;
    if (!WriteFile(handle, line.data(), static_cast<DWORD>(line.size()), &n, nullptr) || n == 0) {
      DWORD error = GetLastError();
      if (error == ERROR_INVALID_HANDLE) return;
      weft::fatal(std::string("cannot write the tool's line to ") +
                  (stream == ToolStream::Out ? "standard output" : "standard error") + " (os error " +
                  std::to_string(error) + ")");
    }
    line.remove_prefix(n);
  }
}

}  // namespace velto
