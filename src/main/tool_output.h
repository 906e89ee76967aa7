// Standard handles of a tool start, on the platform's terms.
#pragma once
#include <string_view>

namespace velto {

enum class ToolStream { Out, Err };

// Points a missing standard handle at the null device, so that no file opened later takes its
// place and the tool's line to it is dropped.
void hold_standard_handles();

// Writes the whole line; a missing handle drops it, any other failure is fatal.
void write_tool_line(ToolStream stream, std::string_view line);

}  // namespace velto
