#include <winsock2.h>
#include <windows.h>
#include <tlhelp32.h>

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

std::size_t running_copies(const std::filesystem::path& image) {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  const std::wstring name = image.filename().wstring();
  std::size_t count = 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (_wcsicmp(entry.szExeFile, name.c_str()) != 0) continue;
    // Listed as long as a handle to it is open; count only those still running.
    const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, entry.th32ProcessID);
    if (process == nullptr) continue;
    if (WaitForSingleObject(process, 0) == WAIT_TIMEOUT) ++count;
    CloseHandle(process);
  }
  CloseHandle(snapshot);
  return count;
}

std::uint32_t this_process_id() { return GetCurrentProcessId(); }

std::size_t thread_count() {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  std::size_t count = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
  }
  CloseHandle(snapshot);
  return count;
}

void release_holder(std::string_view held_entry) {
  const std::string value(held_entry.substr(held_entry.find('=') + 1));
  CloseHandle(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::stoull(value))));
}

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
