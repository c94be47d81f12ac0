// Test tool: starts a program the way a test needs and waits for it.
//   launcher [--console | --no-console] [--debug] PROGRAM [TAIL]
// The command line becomes "PROGRAM" TAIL, where every "\uXXXX" in TAIL is
// replaced by that UTF-16 unit (so that a shell can pass an unpaired
// surrogate). --console gives the launcher a console titled CONSOLE_TITLE
// for the program to attach to; --no-console leaves the launcher without
// one; neither keeps what Wine gave it. --debug starts the program under
// this process as its debugger (DEBUG_ONLY_THIS_PROCESS) and lets every
// event pass. The exit status is the program's, or 255 if it could not be
// started.
#include <windows.h>

#include <cwchar>
#include <memory>
#include <string>
#include <type_traits>

namespace {

constexpr wchar_t CONSOLE_TITLE[] = L"orvani-launcher-console";

struct HandleCloser {
  void operator()(HANDLE handle) const {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};
using Handle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;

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

// Runs the debug loop until the debuggee ends; returns its exit code. The
// loader's breakpoint is continued as handled; every other exception goes back
// to the program unhandled, as if no debugger were there.
DWORD DebugUntilExit() {
  for (;;) {
    DEBUG_EVENT event{};
    if (!WaitForDebugEvent(&event, INFINITE)) {
      return 255;
    }
    DWORD status = DBG_CONTINUE;
    switch (event.dwDebugEventCode) {
      case CREATE_PROCESS_DEBUG_EVENT:
        // The debugger owns these handles; only the file handle is ours to close.
        Handle(event.u.CreateProcessInfo.hFile).reset();
        break;
      case LOAD_DLL_DEBUG_EVENT:
        Handle(event.u.LoadDll.hFile).reset();
        break;
      case EXCEPTION_DEBUG_EVENT:
        if (event.u.Exception.ExceptionRecord.ExceptionCode != EXCEPTION_BREAKPOINT) {
          status = DBG_EXCEPTION_NOT_HANDLED;
        }
        break;
      case EXIT_PROCESS_DEBUG_EVENT:
        ContinueDebugEvent(event.dwProcessId, event.dwThreadId, DBG_CONTINUE);
        return event.u.ExitProcess.dwExitCode;
      default:
        break;
    }
    ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  int next = 1;
  bool debug = false;
  for (; next < argc && std::wcsncmp(argv[next], L"--", 2) == 0; ++next) {
    std::wstring option = argv[next];
    if (option == L"--console") {
      // Wine hands a console program started from a pipe a console without a
      // window that refuses title queries; a console of its own answers them.
      FreeConsole();
      AllocConsole();
      SetConsoleTitleW(CONSOLE_TITLE);
    } else if (option == L"--no-console") {
      FreeConsole();
    } else if (option == L"--debug") {
      debug = true;
    } else {
      return 255;
    }
  }
  if (argc - next < 1 || argc - next > 2) {
    return 255;
  }
  const wchar_t* program = argv[next];
  std::wstring command_line = L"\"" + std::wstring(program) + L"\"";
  if (argc - next == 2) {
    command_line += L" " + Unescape(argv[next + 1]);
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  // Windows never hands a GUI program its parent's console: the program has
  // to attach to it. Wine does hand it over unless the process is detached.
  DWORD flags = DETACHED_PROCESS | (debug ? DEBUG_ONLY_THIS_PROCESS : 0);
  if (!CreateProcessW(program, command_line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                      nullptr, &startup, &info)) {
    return 255;
  }
  Handle process(info.hProcess);
  Handle thread(info.hThread);
  if (debug) {
    return static_cast<int>(DebugUntilExit());
  }
  WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 255;
  GetExitCodeProcess(process.get(), &code);
  return static_cast<int>(code);
}
