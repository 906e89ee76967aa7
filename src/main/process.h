// Child processes with explicit argument lists; no shell is ever involved.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace velto {

enum class Stdio { Inherit, Null, Capture };

struct ProcessSpec {
  std::vector<std::string> argv;  // argv[0] is looked up on the search path when it has no "/"
  Stdio in = Stdio::Inherit;
  Stdio out = Stdio::Inherit;
  Stdio err = Stdio::Inherit;
  std::uint32_t creation_flags = 0;  // Windows only
  std::string command_line = {};  // Windows only: used as it stands instead of argv quoted for the C run-time
  std::string working_dir = {};   // Windows only: the child's current folder (empty: ours)
};

struct ProcessOutput {
  int status = -1;   // exit status; -1 when it ended by a signal
  std::string out;   // captured standard output (Stdio::Capture)
  std::string err;   // captured standard error (Stdio::Capture)
};

// Starts the program and waits for it. The error is the system's error text.
std::expected<ProcessOutput, std::string> run_and_wait(const ProcessSpec& spec);

// Starts the program and does not wait; it is never left behind as a zombie.
std::expected<void, std::string> spawn_detached(const ProcessSpec& spec);

// The path of the running program (the AppImage itself when running from one).
std::expected<std::string, std::string> current_executable();

// Starts the program's own executable with `address` as its one argument, not waited for.
std::expected<void, std::string> start_second_copy(const std::string& address);

// Windows only: "<system folder>\<name>.exe", so that a system tool is never found in the
// program's own or the current folder first, as a bare name would be.
std::expected<std::string, std::string> system_program(std::string_view name);

// "<message> (os error <n>)", the platform's error text.
std::string system_error_text(int error_number);

}  // namespace velto
