#include <winsock2.h>
#include <windows.h>

#include <mutex>
#include <string>
#include <utility>

#include "platform/fatal.h"
#include "platform/system_error.h"
#include "service/hub/http/listener.h"

namespace orvani::hub {
namespace {

// Owns a socket until it is handed out.
class SocketGuard {
 public:
  explicit SocketGuard(SOCKET socket) : socket_(socket) {}
  SocketGuard(const SocketGuard&) = delete;
  SocketGuard& operator=(const SocketGuard&) = delete;
  ~SocketGuard() {
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
  }
  SOCKET get() const { return socket_; }
  SOCKET release() { return std::exchange(socket_, INVALID_SOCKET); }

 private:
  SOCKET socket_;
};

void start_winsock_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    // WSAStartup reports its error as the result; WSAGetLastError is not usable before it succeeds.
    const int error = WSAStartup(MAKEWORD(2, 2), &data);
    if (error != 0) {
      fatal("error initialising Windows Sockets: " + system_error_text(static_cast<std::uint32_t>(error)));
    }
  });
}

SocketError last_socket_error() { return static_cast<SocketError>(WSAGetLastError()); }

}  // namespace

std::variant<NativeSocket, SocketError> open_listening_socket(std::uint32_t address, std::uint16_t port) {
  start_winsock_once();

  // Without WSA_FLAG_NO_HANDLE_INHERIT the listener would be inherited by the
  // program the service launches and keep the port open after the service ends.
  SOCKET raw = WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (raw == INVALID_SOCKET) {
    const SocketError error = last_socket_error();
    // Windows before 7 SP1 does not know the flag and refuses it with one of these.
    if (error != WSAEPROTOTYPE && error != WSAEINVAL) return error;
    raw = WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (raw == INVALID_SOCKET) return last_socket_error();
    if (!SetHandleInformation(reinterpret_cast<HANDLE>(raw), HANDLE_FLAG_INHERIT, 0)) {
      const SocketError set_error = GetLastError();
      closesocket(raw);
      return set_error;
    }
  }
  SocketGuard socket(raw);

  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(address);
  local.sin_port = htons(port);
  if (bind(socket.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) == SOCKET_ERROR) {
    return last_socket_error();
  }
  if (listen(socket.get(), 128) == SOCKET_ERROR) return last_socket_error();
  u_long non_blocking = 1;
  if (ioctlsocket(socket.get(), FIONBIO, &non_blocking) == SOCKET_ERROR) return last_socket_error();
  return static_cast<NativeSocket>(socket.release());
}

std::variant<bool, SocketError> wait_acceptable(NativeSocket listener, int timeout_ms) {
  WSAPOLLFD entry{static_cast<SOCKET>(listener), POLLRDNORM, 0};
  const int ready = WSAPoll(&entry, 1, timeout_ms);
  if (ready == SOCKET_ERROR) return last_socket_error();
  return ready > 0;
}

std::variant<NativeSocket, SocketError> accept_pending(NativeSocket listener) {
  const SOCKET accepted = accept(static_cast<SOCKET>(listener), nullptr, nullptr);
  if (accepted == INVALID_SOCKET) return last_socket_error();
  return static_cast<NativeSocket>(accepted);
}

void close_native_socket(NativeSocket socket) { closesocket(static_cast<SOCKET>(socket)); }

void make_non_inheritable(NativeSocket socket) {
  // Sockets from accept() are inheritable handles; CreateProcess with
  // bInheritHandles would hand every open connection to the launched program.
  SetHandleInformation(reinterpret_cast<HANDLE>(static_cast<SOCKET>(socket)), HANDLE_FLAG_INHERIT, 0);
}

}  // namespace orvani::hub
