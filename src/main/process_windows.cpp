// Child processes with CreateProcessW: argv quoted for the C run-time's splitting.
#include <windows.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "main/command_line.h"
#include "main/process.h"
#include "shared_signin/text.h"

namespace velto {
namespace {

// The longest folder Windows keeps as a process's current one: MAX_PATH with room for the
// trailing "\\" and the terminating null. A child given a longer one may be started elsewhere.
constexpr std::size_t MAX_CURRENT_FOLDER = MAX_PATH - 2;

// Ill-formed bytes become U+FFFD each; the rest of the text stays as it is.
std::wstring wide(std::string_view text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::wstring build_command_line(const ProcessSpec& spec) {
  if (!spec.command_line.empty()) return wide(spec.command_line);
  std::u16string line;
  for (std::size_t i = 0; i < spec.argv.size(); ++i) {
    std::wstring w = wide(spec.argv[i]);
    std::u16string arg(w.begin(), w.end());
    if (i == 0) {
      // The program name takes no backslash rule: plain quotes around it are enough.
      line += arg.find_first_of(u" \t") == std::u16string::npos && !arg.empty() ? arg : u"\"" + arg + u"\"";
    } else {
      line += u' ';
      line += quote_argument(arg);
    }
  }
  return std::wstring(line.begin(), line.end());
}

struct Handles {
  HANDLE in = nullptr, out = nullptr, err = nullptr;
  HANDLE out_read = nullptr, err_read = nullptr;
  std::vector<HANDLE> owned;  // ours to close after the start; each an inheritable handle of the child's
  ~Handles() {
    for (HANDLE h : owned) CloseHandle(h);
    if (out_read) CloseHandle(out_read);
    if (err_read) CloseHandle(err_read);
  }
};

HANDLE inheritable_null(bool write) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                     OPEN_EXISTING, 0, nullptr);
}

bool prepare(Stdio mode, DWORD which, HANDLE& child, HANDLE* read_end, Handles& h) {
  switch (mode) {
    case Stdio::Inherit: {
      // A copy of our own that the child may inherit, so that it can stand in the child's list.
      HANDLE ours = GetStdHandle(which);
      child = nullptr;
      if (ours == nullptr || ours == INVALID_HANDLE_VALUE) return true;  // we have none to give
      if (!DuplicateHandle(GetCurrentProcess(), ours, GetCurrentProcess(), &child, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
        child = nullptr;
        return true;
      }
      h.owned.push_back(child);
      return true;
    }
    case Stdio::Null:
      child = inheritable_null(which != STD_INPUT_HANDLE);
      if (child == INVALID_HANDLE_VALUE) return false;
      h.owned.push_back(child);
      return true;
    case Stdio::Capture: {
      SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
      HANDLE r, w;
      if (!CreatePipe(&r, &w, &sa, 0)) return false;
      SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
      h.owned.push_back(w);
      child = w;
      *read_end = r;
      return true;
    }
  }
  return false;
}

std::expected<PROCESS_INFORMATION, std::string> start(const ProcessSpec& spec, Handles& h) {
  if (spec.argv.empty() && spec.command_line.empty()) return std::unexpected(system_error_text(ERROR_INVALID_PARAMETER));
  if (!prepare(spec.in, STD_INPUT_HANDLE, h.in, nullptr, h) || !prepare(spec.out, STD_OUTPUT_HANDLE, h.out, &h.out_read, h) ||
      !prepare(spec.err, STD_ERROR_HANDLE, h.err, &h.err_read, h))
    return std::unexpected(system_error_text(static_cast<int>(GetLastError())));
  std::wstring folder = wide(spec.working_dir);
  // A folder too long to be the child's current one fails the start, as a missing folder does
  // in CreateProcessW itself: the child is never started elsewhere.
  if (folder.size() > MAX_CURRENT_FOLDER) return std::unexpected(system_error_text(ERROR_FILENAME_EXCED_RANGE));
  std::wstring line = build_command_line(spec);
  // Exactly the child's own handles are inherited: another thread's start, whose pipe ends are
  // inheritable too, must not hand them to this child, which would hold that pipe open.
  std::vector<HANDLE> inherit = h.owned;
  std::sort(inherit.begin(), inherit.end());
  inherit.erase(std::unique(inherit.begin(), inherit.end()), inherit.end());
  SIZE_T list_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  auto list_memory = std::make_unique<unsigned char[]>(list_size);
  auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.get());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &list_size))
    return std::unexpected(system_error_text(static_cast<int>(GetLastError())));
  std::unique_ptr<_PROC_THREAD_ATTRIBUTE_LIST, decltype(&DeleteProcThreadAttributeList)> list_owner(
      list, &DeleteProcThreadAttributeList);
  if (!inherit.empty() && !UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                                     inherit.size() * sizeof(HANDLE), nullptr, nullptr))
    return std::unexpected(system_error_text(static_cast<int>(GetLastError())));
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = inherit.empty() ? sizeof si.StartupInfo : sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = h.in;
  si.StartupInfo.hStdOutput = h.out;
  si.StartupInfo.hStdError = h.err;
  // Nothing to hand on (a windowed parent has no standard handles): no list, and nothing inherited.
  si.lpAttributeList = inherit.empty() ? nullptr : list;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, !inherit.empty(),
                      spec.creation_flags | (inherit.empty() ? 0 : EXTENDED_STARTUPINFO_PRESENT), nullptr,
                      folder.empty() ? nullptr : folder.c_str(), &si.StartupInfo, &pi))
    return std::unexpected(system_error_text(static_cast<int>(GetLastError())));
  // The child holds its ends now; ours must go so that reads see the end of the pipes.
  for (HANDLE x : h.owned) CloseHandle(x);
  h.owned.clear();
  return pi;
}

void read_all(HANDLE pipe, std::string& into) {
  char buffer[4096];
  DWORD n = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) into.append(buffer, n);
}

}  // namespace

std::expected<ProcessOutput, std::string> run_and_wait(const ProcessSpec& spec) {
  Handles h;
  auto pi = start(spec, h);
  if (!pi) return std::unexpected(pi.error());
  ProcessOutput result;
  std::thread err_reader;
  if (h.err_read) err_reader = std::thread([&] { read_all(h.err_read, result.err); });
  if (h.out_read) read_all(h.out_read, result.out);
  if (err_reader.joinable()) err_reader.join();
  WaitForSingleObject(pi->hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi->hProcess, &code);
  result.status = static_cast<int>(code);
  CloseHandle(pi->hThread);
  CloseHandle(pi->hProcess);
  return result;
}

std::expected<void, std::string> spawn_detached(const ProcessSpec& spec) {
  Handles h;
  ProcessSpec detached = spec;
  // Nobody reads a detached child's output.
  if (detached.out == Stdio::Capture) detached.out = Stdio::Null;
  if (detached.err == Stdio::Capture) detached.err = Stdio::Null;
  auto pi = start(detached, h);
  if (!pi) return std::unexpected(pi.error());
  CloseHandle(pi->hThread);
  CloseHandle(pi->hProcess);
  return {};
}

std::expected<std::string, std::string> current_executable() {
  std::wstring path(MAX_PATH, L'\0');
  while (true) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return std::unexpected(system_error_text(static_cast<int>(GetLastError())));
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  auto utf8 = shared_signin::utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(path.data()), path.size()));
  if (!utf8) return std::unexpected(std::string("the program's path is not well-formed UTF-16"));
  return *utf8;
}

std::expected<std::string, std::string> system_program(std::string_view name) {
  wchar_t folder[MAX_PATH];
  UINT n = GetSystemDirectoryW(folder, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return std::unexpected(system_error_text(static_cast<int>(GetLastError())));
  auto utf8 = shared_signin::utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(folder), n));
  if (!utf8) return std::unexpected(std::string("the system folder's path is not well-formed UTF-16"));
  return *utf8 + "\\" + std::string(name) + ".exe";
}

std::string system_error_text(int error_number) {
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(error_number), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::u16string_view text(reinterpret_cast<const char16_t*>(buffer ? buffer : L""), buffer ? n : 0);
  while (!text.empty() && (text.back() == u'\r' || text.back() == u'\n' || text.back() == u' ' || text.back() == u'.'))
    text.remove_suffix(1);
  std::string message = shared_signin::utf16_to_utf8(text).value_or("");
  if (buffer) LocalFree(buffer);
  if (message.empty()) message = "system error";
  return message + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace velto
