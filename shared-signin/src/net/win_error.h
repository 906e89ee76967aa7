// Windows helpers for the *_windows.cpp files of this library.
#pragma once
#include <windows.h>

#include <string>
#include <string_view>

#include "shared_signin/text.h"

namespace shared_signin {

// The system's message for an error number, "<message> (os error <n>)".
inline std::string win_error_text(DWORD error) {
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string message;
  if (n && buffer) {
    std::u16string_view wide(reinterpret_cast<const char16_t*>(buffer), n);
    while (!wide.empty() && (wide.back() == u'\r' || wide.back() == u'\n' || wide.back() == u' ' || wide.back() == u'.'))
      wide.remove_suffix(1);
    message = utf16_to_utf8(wide).value_or("");
  }
  if (buffer) LocalFree(buffer);
  if (message.empty()) message = "system error";
  return message + " (os error " + std::to_string(error) + ")";
}

// UTF-8 to a wide string for the W functions; ill-formed bytes become U+FFFD.
inline std::wstring to_wide(std::string_view text) {
  if (auto converted = utf8_to_utf16(text)) return std::wstring(converted->begin(), converted->end());
  std::wstring out;
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  out.resize(static_cast<std::size_t>(n));
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

}  // namespace shared_signin
