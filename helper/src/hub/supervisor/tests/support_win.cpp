#include <winsock2.h>
#include <windows.h>

#include <string>

#include "hub/supervisor/tests/support.h"

namespace orvani::hub::test {

InheritableBait::InheritableBait() {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return;
  // Sockets are inheritable unless WSA_FLAG_NO_HANDLE_INHERIT is given.
  const SOCKET socket = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  if (socket != INVALID_SOCKET) socket_ = static_cast<std::intptr_t>(socket);
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  const HANDLE event = CreateEventW(&inherit, TRUE, FALSE, nullptr);
  if (event != nullptr) other_ = reinterpret_cast<std::intptr_t>(event);
}

InheritableBait::~InheritableBait() {
  if (socket_ != -1) closesocket(static_cast<SOCKET>(socket_));
  if (other_ != -1) CloseHandle(reinterpret_cast<HANDLE>(other_));
}

bool make_directory_link(const std::filesystem::path& link, const std::filesystem::path& target) {
  if (CreateSymbolicLinkW(link.c_str(), target.c_str(),
                          SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    return std::filesystem::exists(link / ".");
  }
  return false;
}

bool sample_program_running(std::uint32_t id) {
  const HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
  if (process == nullptr) return false;
  std::wstring image(32768, L'\0');
  DWORD size = static_cast<DWORD>(image.size());
  const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT &&
                       QueryFullProcessImageNameW(process, 0, image.data(), &size);
  CloseHandle(process);
  if (!running) return false;
  image.resize(size);
  return std::filesystem::path(image).filename() == std::filesystem::path(sample_program()).filename();
}

void make_executable(const std::filesystem::path&) {}

std::optional<ProcessObserver> ProcessObserver::open(std::uint32_t id) {
  const HANDLE handle = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
  if (handle == nullptr) return std::nullopt;
  return ProcessObserver(UniqueHandle(reinterpret_cast<std::intptr_t>(handle)), id);
}

bool ProcessObserver::has_ended() const {
  return WaitForSingleObject(reinterpret_cast<HANDLE>(handle_.get()), 0) == WAIT_OBJECT_0;
}

std::optional<std::uint32_t> ProcessObserver::exit_code() const {
  DWORD code = 0;
  if (!has_ended() || !GetExitCodeProcess(reinterpret_cast<HANDLE>(handle_.get()), &code)) return std::nullopt;
  return code;
}

}  // namespace orvani::hub::test
