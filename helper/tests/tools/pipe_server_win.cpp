// pipe_server: a named pipe that waits for a client and tells whether one came.
// Prints "listening" once the pipe exists, then, after <seconds> or at the
// first client, one line: "client=none" or "client=connected".
// Usage: pipe_server <pipe name without \\.\pipe\> <seconds>
// Exit status 0 when no client came, 3 when one did, 1 on failure, 2 on bad usage.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  const std::wstring name = std::wstring(LR"(\\.\pipe\)") + argv[1];
  const DWORD seconds = static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10));
  const HANDLE pipe = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE, 1, 0,
                                       0, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return 1;
  OVERLAPPED overlapped{};
  overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  bool connected = ConnectNamedPipe(pipe, &overlapped) != 0 || GetLastError() == ERROR_PIPE_CONNECTED;
  std::puts("listening");
  std::fflush(stdout);
  if (!connected && GetLastError() == ERROR_IO_PENDING) {
    connected = WaitForSingleObject(overlapped.hEvent, seconds * 1000) == WAIT_OBJECT_0;
  }
  std::puts(connected ? "client=connected" : "client=none");
  std::fflush(stdout);
  return connected ? 3 : 0;
}
