// The environment in UTF-16: the ANSI copy turns what its code page lacks into "?".
#include <windows.h>

#include "environment.h"
#include "shared_signin/text.h"

namespace shared_signin::detail {
namespace {

std::optional<std::wstring> wide_value(const char* name) {
  std::wstring wide_name(name, name + std::char_traits<char>::length(name));
  std::wstring value(256, L'\0');
  while (true) {
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    value.resize(n);  // the size it needs, its terminator included
  }
}

}  // namespace

std::optional<std::filesystem::path> env_path(const char* name) {
  auto value = wide_value(name);
  if (!value || value->empty()) return std::nullopt;
  return std::filesystem::path(*value);
}

std::string env_utf8(const char* name) {
  auto value = wide_value(name);
  if (!value) return {};
  return utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(value->data()), value->size()))
      .value_or(std::string());
}

}  // namespace shared_signin::detail
