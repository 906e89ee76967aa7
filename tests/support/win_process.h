// Test helper for the Windows build: a child process with captured output and its own
// environment variables, waited for.
#pragma once
#include <windows.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

namespace wintest {

struct Run {
  DWORD status = 0;
  std::string out, err;
  DWORD start_error = 0;  // GetLastError of a CreateProcessW that failed (status is then 0xFFFFFFFF)
};

inline std::wstring widen(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// A Unix path of the build as Wine's drive Z: sees it; a Windows path stays as it is.
inline std::string windows_path(std::string path) {
  if (!path.empty() && path[0] == '/') {
    for (char& c : path)
      if (c == '/') c = '\\';
    path = "Z:" + path;
  }
  return path;
}

inline std::string own_path() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  int m = WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(m), '\0');
  WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), s.data(), m, nullptr, nullptr);
  return s;
}

// Starts `command_line` with `env` set on top of ours; `capture` false leaves the child
// without standard handles, as a windowed start from the desktop has.
inline HANDLE start_wide(std::wstring line, const std::map<std::string, std::string>& env, HANDLE out, HANDLE err,
                         bool handles = true, DWORD* error = nullptr) {
  std::map<std::wstring, std::wstring> saved;
  for (const auto& [k, v] : env) {
    wchar_t old[32768];
    DWORD n = GetEnvironmentVariableW(widen(k).c_str(), old, 32768);
    saved[widen(k)] = n ? std::wstring(old, n) : std::wstring(L"\x01");
    SetEnvironmentVariableW(widen(k).c_str(), v.empty() ? nullptr : widen(v).c_str());
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  // Without handles the child is told so: none given, none inherited. Left unsaid, the system
  // copies our own into the child (Wine does, as Windows 7 did), so it had handles after all.
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nullptr;
  si.hStdOutput = handles ? out : nullptr;
  si.hStdError = handles ? err : nullptr;
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessW(nullptr, line.data(), nullptr, nullptr, handles, 0, nullptr, nullptr, &si, &pi);
  if (!ok && error) *error = GetLastError();
  for (const auto& [k, v] : saved) SetEnvironmentVariableW(k.c_str(), v == L"\x01" ? nullptr : v.c_str());
  if (!ok) return nullptr;
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

inline HANDLE start(const std::string& command_line, const std::map<std::string, std::string>& env, HANDLE out,
                    HANDLE err, bool handles = true) {
  return start_wide(widen(command_line), env, out, err, handles);
}

// `line` as UTF-16 as it stands, so that it may hold what UTF-8 cannot say (a lone surrogate).
inline Run run_wide(const std::wstring& line, const std::map<std::string, std::string>& env = {},
                    bool handles = true) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE out_r, out_w, err_r, err_w;
  CreatePipe(&out_r, &out_w, &sa, 0);
  CreatePipe(&err_r, &err_w, &sa, 0);
  SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);
  Run r;
  HANDLE process = start_wide(line, env, out_w, err_w, handles, &r.start_error);
  CloseHandle(out_w);
  CloseHandle(err_w);
  auto drain = [](HANDLE h, std::string& into) {
    char buf[4096];
    DWORD n;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n) into.append(buf, n);
  };
  std::thread t([&] { drain(err_r, r.err); });
  drain(out_r, r.out);
  t.join();
  CloseHandle(out_r);
  CloseHandle(err_r);
  if (!process) {
    r.status = 0xFFFFFFFF;
    r.err += "CreateProcessW failed: error " + std::to_string(r.start_error) + "\n";
    return r;
  }
  WaitForSingleObject(process, INFINITE);
  GetExitCodeProcess(process, &r.status);
  CloseHandle(process);
  return r;
}

inline Run run(const std::string& command_line, const std::map<std::string, std::string>& env = {},
               bool handles = true) {
  return run_wide(widen(command_line), env, handles);
}

}  // namespace wintest
