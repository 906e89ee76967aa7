// Standard handles of a tool start, on the platform's terms.
#pragma once
#include <string_view>

namespace velto {

enum class ToolStream { Out, Err };

// Points a missing standard handle at the null device, so that no file or socket opened later
// takes its number: a line to it is dropped instead of landing there. Every start does this first.
void hold_standard_descriptors();

// hold_standard_descriptors for a tool start, whose write to a closed pipe then fails with a
// report instead of ending the process by signal.
void hold_standard_handles();

// Writes the whole line; a missing handle drops it, any other failure is fatal.
void write_tool_line(ToolStream stream, std::string_view line);

}  // namespace velto
