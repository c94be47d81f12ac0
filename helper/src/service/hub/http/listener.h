#pragma once
// The few socket calls that differ between Windows and POSIX: creating the
// listening socket and making sockets non-inheritable. Everything above this
// header is portable Asio code.

#include <cstdint>
#include <variant>

namespace orvani::hub {

#ifdef _WIN32
using NativeSocket = std::uintptr_t;  // SOCKET
#else
using NativeSocket = int;
#endif

// OS error code: a Windows Sockets code (WSAGetLastError) on Windows, errno elsewhere.
using SocketError = std::uint32_t;

// Creates a non-inheritable IPv4 stream socket, binds it to `address`
// (host byte order) and `port` (0: any free port) with no socket option set
// before binding, listens with a backlog of 128 and switches it to
// non-blocking mode. On failure nothing is left open and the OS error code of
// the failed step is returned. Windows Sockets is initialised on first use;
// failing to initialise it ends the process (fatal). Any thread.
std::variant<NativeSocket, SocketError> open_listening_socket(std::uint32_t address, std::uint16_t port);

// Waits up to `timeout_ms` until `listener` has a connection to accept.
// Returns true when it has, false on time-out, or the OS error of the wait.
std::variant<bool, SocketError> wait_acceptable(NativeSocket listener, int timeout_ms);

// Accepts one pending connection of the non-blocking `listener` without
// waiting: the new socket, or the OS error (would-block when none is pending).
std::variant<NativeSocket, SocketError> accept_pending(NativeSocket listener);

// Closes a socket that has not been handed to an owner. Errors are ignored.
void close_native_socket(NativeSocket socket);

// Stops `socket` from being inherited by child processes (accepted sockets
// are inheritable by default). Failure is ignored: the socket stays usable.
void make_non_inheritable(NativeSocket socket);

}  // namespace orvani::hub
