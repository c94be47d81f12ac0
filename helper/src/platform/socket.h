#pragma once
// Sockets: the listening socket's one bind/listen path (socket.cpp) over the
// few socket calls that differ between Windows and POSIX (socket_steps.h,
// private to the platform), the accept without waiting, and an owner for a socket
// that no Asio object holds yet. Any thread.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/os_error.h"

namespace orvani {

#ifdef _WIN32
using NativeSocket = std::uintptr_t;  // SOCKET
#else
using NativeSocket = int;
#endif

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
// and the OS error of the failed step (a Windows Sockets code on Windows) is
// returned. Windows Sockets is initialised on first use; failing to
// initialise it ends the process (fatal).
OsResult<NativeSocket> open_listening_socket(std::uint32_t address, std::uint16_t port);

// Accepts one pending connection of the non-blocking `listener` without
// waiting: the new socket, or the OS error (would-block when none is pending).
// To wait for one: ListenerWait (listener_wait.h). The new socket is not
// inherited by child processes (should that fail on Windows, it is kept: it
// stays usable).
OsResult<NativeSocket> accept_pending(NativeSocket listener);

// Ends a connection from another thread than its owner's: shuts the socket
// down both ways and cancels the I/O pending on it, so that the owner's
// pending read or wait completes (end of stream or an error) and the owner
// closes it. Does not close the socket. Errors are ignored. Any thread, while
// the owner keeps the socket open.
void interrupt_socket(NativeSocket socket);

#ifndef _WIN32
// Asks Linux to tell, with every read of the stream `socket`
// (receive_now), whether more is there to read at once; sockets accepted
// from a listener that asked inherit it. Errors are ignored (older kernels):
// reads then do not tell.
void ask_for_rest_reports(NativeSocket socket);

// What a read without waiting found.
struct Received {
  std::size_t bytes = 0;          // 0 with no error: the end of the stream
  std::optional<OsError> error;   // the read failed
  bool would_block = false;       // nothing had arrived (no error then)
  int rest = -1;                  // after the read: 1 more is there at once (bytes, or the end), 0 none, -1 not told
};
// Reads at most `size` bytes of what has arrived on the non-blocking stream
// `socket`, without waiting. The thread of the socket's owner.
Received receive_now(NativeSocket socket, void* data, std::size_t size);
#endif

}  // namespace orvani
