#pragma once
// The listening socket: one owner type and one bind/listen path (listener.cpp)
// over the few socket calls that differ between Windows and POSIX
// (listener_win.cpp, listener_posix.cpp). Everything above this header is
// portable Asio code.

#include <cstdint>
#include <optional>
#include <variant>

namespace orvani::hub {

#ifdef _WIN32
using NativeSocket = std::uintptr_t;  // SOCKET
#else
using NativeSocket = int;
#endif

// OS error code: a Windows Sockets code (WSAGetLastError) on Windows, errno elsewhere.
using SocketError = std::uint32_t;

// Owns a socket until it is released to another owner; closes it otherwise.
class OwnedSocket {
 public:
  explicit OwnedSocket(NativeSocket socket) : socket_(socket) {}
  OwnedSocket(const OwnedSocket&) = delete;
  OwnedSocket& operator=(const OwnedSocket&) = delete;
  ~OwnedSocket();

  NativeSocket get() const { return *socket_; }
  NativeSocket release();

 private:
  std::optional<NativeSocket> socket_;
};

// Creates a non-inheritable IPv4 stream socket, binds it to `address`
// (host byte order) and `port` (0: any free port), listens with a backlog of
// 128 and switches it to non-blocking mode. On failure nothing is left open
// and the OS error code of the failed step is returned. Windows Sockets is
// initialised on first use; failing to initialise it ends the process
// (fatal). Any thread.
std::variant<NativeSocket, SocketError> open_listening_socket(std::uint32_t address, std::uint16_t port);

// Waits up to `timeout_ms` until `listener` has a connection to accept.
// Returns true when it has, false on time-out, or the OS error of the wait.
std::variant<bool, SocketError> wait_acceptable(NativeSocket listener, int timeout_ms);

// Accepts one pending connection of the non-blocking `listener` without
// waiting: the new socket, or the OS error (would-block when none is pending).
std::variant<NativeSocket, SocketError> accept_pending(NativeSocket listener);

// Stops `socket` from being inherited by child processes (accepted sockets
// are inheritable by default). Failure is ignored: the socket stays usable.
void make_non_inheritable(NativeSocket socket);

// The platform's steps of open_listening_socket, each giving the OS error of
// its call. Any thread.

// A non-inheritable IPv4 stream socket with every option the platform needs
// before binding. Starts Windows Sockets once per process (fatal on failure).
std::variant<NativeSocket, SocketError> create_stream_socket();
std::optional<SocketError> bind_ipv4(NativeSocket socket, std::uint32_t address, std::uint16_t port);
std::optional<SocketError> start_listening(NativeSocket socket, int backlog);
std::optional<SocketError> set_non_blocking(NativeSocket socket);
// Closes a socket that no owner holds. Errors are ignored.
void close_native_socket(NativeSocket socket);

// Ends a connection from another thread than its owner's: shuts the socket
// down both ways and cancels the I/O pending on it, so that the owner's
// pending read or wait completes (end of stream or an error) and the owner
// closes it. Does not close the socket. Errors are ignored. Any thread, while
// the owner keeps the socket open.
void interrupt_socket(NativeSocket socket);

}  // namespace orvani::hub
