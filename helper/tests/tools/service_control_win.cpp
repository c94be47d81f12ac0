// service_control: sends one control code to a service through the service
// manager (ControlService) and prints what came back, on one line:
//   result=<0, or the error ControlService failed with> state=<dwCurrentState>
// Wine's sc.exe implements neither "interrogate" nor "control", so the
// end-to-end tests send controls with this instead.
// Usage: service_control <service name> <control code>
// Exit status 0 once the control was sent (whatever the service answered),
// 1 when the service manager or the service cannot be opened, 2 on bad usage.
#include <windows.h>

#include <cstdio>
#include <cwchar>

namespace {

// Owns one service-manager handle; NULL means "none".
class ServiceHandle {
 public:
  explicit ServiceHandle(SC_HANDLE handle) : handle_(handle) {}
  ~ServiceHandle() {
    if (handle_ != nullptr) CloseServiceHandle(handle_);
  }
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;
  SC_HANDLE get() const { return handle_; }

 private:
  SC_HANDLE handle_;
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fputs("usage: service_control <service name> <control code>\n", stderr);
    return 2;
  }
  wchar_t* end = nullptr;
  const unsigned long code = std::wcstoul(argv[2], &end, 10);
  if (end == argv[2] || *end != L'\0' || code > MAXDWORD) {
    std::fputs("usage: service_control <service name> <control code>\n", stderr);
    return 2;
  }
  const ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (manager.get() == nullptr) {
    std::fprintf(stderr, "OpenSCManagerW failed: %lu\n", GetLastError());
    return 1;
  }
  const ServiceHandle service(OpenServiceW(manager.get(), argv[1], SERVICE_ALL_ACCESS));
  if (service.get() == nullptr) {
    std::fprintf(stderr, "OpenServiceW failed: %lu\n", GetLastError());
    return 1;
  }
  SERVICE_STATUS status{};
  const DWORD result = ControlService(service.get(), static_cast<DWORD>(code), &status) ? 0 : GetLastError();
  std::printf("result=%lu state=%lu\n", result, status.dwCurrentState);
  return 0;
}
