// Stands in for an installer: writes the command line it was started with, as UTF-8, to its
// own path followed by ".args", so a test can see where and how it was started. With "/sleep"
// among its arguments it stays 6 s more, holding whatever handles it was given.
#include <windows.h>

#include <string>
#include <string_view>

int main() {
  wchar_t self[32768];
  DWORD n = GetModuleFileNameW(nullptr, self, 32768);
  if (n == 0 || n >= 32768) return 3;
  std::wstring out = std::wstring(self, n) + L".args";
  const wchar_t* line = GetCommandLineW();
  int m = WideCharToMultiByte(CP_UTF8, 0, line, -1, nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(m > 0 ? m - 1 : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, line, -1, bytes.data(), m, nullptr, nullptr);
  // Written under another name first, so the file appears whole.
  std::wstring part = out + L".part";
  HANDLE h = CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 4;
  DWORD written = 0;
  WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(h);
  bool moved = MoveFileExW(part.c_str(), out.c_str(), MOVEFILE_REPLACE_EXISTING);
  if (std::wstring_view(line).find(L" /sleep") != std::wstring_view::npos) Sleep(6000);
  return moved ? 0 : 5;
}
