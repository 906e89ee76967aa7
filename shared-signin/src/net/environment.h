// The environment variables of the folder rule, as this platform keeps them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace shared_signin::detail {

// The variable as a folder path; nothing when it is unset or empty.
std::optional<std::filesystem::path> env_path(const char* name);

// The variable's text as UTF-8; empty when it is unset or not well-formed.
std::string env_utf8(const char* name);

}  // namespace shared_signin::detail
