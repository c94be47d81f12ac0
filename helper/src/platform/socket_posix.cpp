#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/socket.h"
#include "platform/socket_steps.h"

namespace orvani {
namespace {

OsError last_socket_error() { return OsError{static_cast<std::uint32_t>(errno)}; }

// The outcome of a POSIX call that returns -1 on failure.
OsResult<Done> checked(int result) {
  if (result < 0) return last_socket_error();
  return Done{};
}

}  // namespace

OsResult<NativeSocket> create_stream_socket() {
  const int raw = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (raw < 0) return last_socket_error();
  OwnedSocket socket(raw);
  // Linux refuses to bind a port that still has connections in TIME_WAIT
  // unless SO_REUSEADDR is set; it does not let a second listener share the
  // port (unlike SO_REUSEADDR on Windows, which is why the Windows listener
  // sets no option). Without it a restarted server fails for a minute.
  const int reuse = 1;
  if (::setsockopt(raw, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) return last_socket_error();
  return socket.release();
}

OsResult<Done> bind_address(NativeSocket socket, const sockaddr_in& address) {
  return checked(::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address));
}

OsResult<Done> start_listening(NativeSocket socket, int backlog) {
  return checked(::listen(socket, backlog));
}

OsResult<Done> set_non_blocking(NativeSocket socket) {
  int non_blocking = 1;
  return checked(::ioctl(socket, FIONBIO, &non_blocking));
}

void close_native_socket(NativeSocket socket) { ::close(socket); }

OsResult<NativeSocket> accept_pending(NativeSocket listener) {
  const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (accepted < 0) return last_socket_error();
  return accepted;
}

// A pending read on a socket shut down for reading completes at once with end
// of stream.
void interrupt_socket(NativeSocket socket) { ::shutdown(socket, SHUT_RDWR); }

}  // namespace orvani
