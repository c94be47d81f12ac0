#include <winsock2.h>
#include <windows.h>

#include <mutex>
#include <string>

#include "platform/fatal.h"
#include "platform/system_error.h"
#include "platform/socket.h"
#include "platform/socket_steps.h"

namespace orvani {
namespace {

void start_winsock_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    // WSAStartup reports its error as the result; WSAGetLastError is not usable before it succeeds.
    const int error = WSAStartup(MAKEWORD(2, 2), &data);
    if (error != 0) {
      fatal("error initialising Windows Sockets: " + system_error_text(static_cast<std::uint32_t>(error)),
            static_cast<std::uint32_t>(error));
    }
  });
}

OsError last_socket_error() { return OsError{static_cast<std::uint32_t>(WSAGetLastError())}; }

// The outcome of a Windows Sockets call that returns SOCKET_ERROR on failure.
OsResult<Done> checked(int result) {
  if (result == SOCKET_ERROR) return last_socket_error();
  return Done{};
}

}  // namespace

// SO_EXCLUSIVEADDRUSE before binding: without it another process could bind
// the same port with SO_REUSEADDR (on Windows that option lets a second
// listener take a port in use) and receive the service's connections.
OsResult<NativeSocket> create_stream_socket() {
  start_winsock_once();
  // Without WSA_FLAG_NO_HANDLE_INHERIT the listener would be inherited by the
  // program the service launches and keep the port open after the service ends.
  SOCKET raw = WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  bool inheritable = false;
  if (raw == INVALID_SOCKET) {
    const OsError error = last_socket_error();
    // Windows before 7 SP1 does not know the flag and refuses it with one of these.
    if (error.code != WSAEPROTOTYPE && error.code != WSAEINVAL) return error;
    raw = WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (raw == INVALID_SOCKET) return last_socket_error();
    inheritable = true;
  }
  OwnedSocket socket(static_cast<NativeSocket>(raw));
  if (inheritable && !SetHandleInformation(reinterpret_cast<HANDLE>(raw), HANDLE_FLAG_INHERIT, 0)) {
    return OsError{GetLastError()};
  }
  const BOOL exclusive = TRUE;
  const auto set = checked(
      setsockopt(raw, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive));
  if (const OsError* error = error_of(set)) return *error;
  return socket.release();
}

OsResult<Done> bind_address(NativeSocket socket, const sockaddr_in& address) {
  return checked(bind(static_cast<SOCKET>(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address));
}

OsResult<Done> start_listening(NativeSocket socket, int backlog) {
  return checked(listen(static_cast<SOCKET>(socket), backlog));
}

OsResult<Done> set_non_blocking(NativeSocket socket) {
  u_long non_blocking = 1;
  return checked(ioctlsocket(static_cast<SOCKET>(socket), FIONBIO, &non_blocking));
}

void close_native_socket(NativeSocket socket) { closesocket(static_cast<SOCKET>(socket)); }

OsResult<NativeSocket> accept_pending(NativeSocket listener) {
  const SOCKET accepted = accept(static_cast<SOCKET>(listener), nullptr, nullptr);
  if (accepted == INVALID_SOCKET) return last_socket_error();
  // Sockets from accept() are inheritable handles; CreateProcess with
  // bInheritHandles would hand every open connection to the launched program.
  SetHandleInformation(reinterpret_cast<HANDLE>(accepted), HANDLE_FLAG_INHERIT, 0);
  return static_cast<NativeSocket>(accepted);
}

// A shutdown alone does not complete an overlapped receive that is already
// pending (the zero-byte receive of an idle connection waits on): the
// cancellation does, with "operation aborted", for I/O issued by any thread.
void interrupt_socket(NativeSocket socket) {
  shutdown(static_cast<SOCKET>(socket), SD_BOTH);
  CancelIoEx(reinterpret_cast<HANDLE>(socket), nullptr);
}

}  // namespace orvani
