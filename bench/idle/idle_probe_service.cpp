// The least a Windows service that serves a port can do at idle, for
// bench/idle/idle_wakeups_wine.sh: registers as the own-process service named on
// its command line, reports SERVICE_RUNNING, listens on 127.0.0.1:PORT and
// waits in a blocking accept (each connection is closed at once). Whatever
// it costs while nobody connects is the service manager's and Wine's share.
// Not part of the product; the script compiles it with MinGW-w64:
//   idle_probe_service.exe PORT    (as the service's command line)

#include <winsock2.h>
#include <windows.h>

#include <cstdlib>

namespace {

SERVICE_STATUS_HANDLE status_handle;
unsigned short port;

void report(DWORD state) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  SetServiceStatus(status_handle, &status);
}

DWORD WINAPI control(DWORD code, DWORD, LPVOID, LPVOID) {
  if (code == SERVICE_CONTROL_STOP) {
    report(SERVICE_STOPPED);
    ExitProcess(0);
  }
  return code == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

void WINAPI service_main(DWORD, LPWSTR*) {
  status_handle = RegisterServiceCtrlHandlerExW(L"", control, nullptr);
  if (!status_handle) return;
  report(SERVICE_RUNNING);
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) ExitProcess(1);
  const SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  local.sin_port = htons(port);
  if (listener == INVALID_SOCKET || bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      listen(listener, 128) != 0) {
    report(SERVICE_STOPPED);
    ExitProcess(1);
  }
  for (;;) {
    const SOCKET accepted = accept(listener, nullptr, nullptr);
    if (accepted != INVALID_SOCKET) closesocket(accepted);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  port = static_cast<unsigned short>(std::atoi(argv[1]));
  wchar_t name[] = L"";
  const SERVICE_TABLE_ENTRYW table[] = {{name, service_main}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherW(table) ? 0 : 1;
}
