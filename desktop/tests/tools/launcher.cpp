// Test tool: starts a program with a command line that a shell cannot pass,
// such as one holding an unpaired surrogate, and waits for it.
//   launcher PROGRAM TAIL
// TAIL is the rest of the command line with every "\uXXXX" replaced by that
// UTF-16 unit; the command line becomes "PROGRAM" TAIL. The exit status is the
// program's, or 255 if it could not be started.
#include <windows.h>

#include <cwchar>
#include <string>

namespace {

std::wstring Unescape(const wchar_t* text) {
  std::wstring out;
  for (const wchar_t* p = text; *p != L'\0';) {
    if (p[0] == L'\\' && p[1] == L'u' && std::wcslen(p) >= 6) {
      wchar_t digits[5] = {p[2], p[3], p[4], p[5], L'\0'};
      out += static_cast<wchar_t>(std::wcstoul(digits, nullptr, 16));
      p += 6;
    } else {
      out += *p++;
    }
  }
  return out;
}

struct ProcessHandles {
  PROCESS_INFORMATION info{};
  ~ProcessHandles() {
    if (info.hThread != nullptr) CloseHandle(info.hThread);
    if (info.hProcess != nullptr) CloseHandle(info.hProcess);
  }
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    return 255;
  }
  std::wstring command_line = L"\"" + std::wstring(argv[1]) + L"\" " + Unescape(argv[2]);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  ProcessHandles process;
  if (!CreateProcessW(argv[1], command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &process.info)) {
    return 255;
  }
  WaitForSingleObject(process.info.hProcess, INFINITE);
  DWORD code = 255;
  GetExitCodeProcess(process.info.hProcess, &code);
  return static_cast<int>(code);
}
