#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
  ask_for_rest_reports(raw);  // for the connections it accepts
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

void ask_for_rest_reports(NativeSocket socket) {
  const int on = 1;
  ::setsockopt(socket, IPPROTO_TCP, TCP_INQ, &on, sizeof on);
}

// TCP_INQ's count is taken after the read: with the end of the stream
// received and no bytes left, Linux reports 1, so that a short read that
// stopped at the end (or at an urgent byte) is not taken for an empty socket.
Received receive_now(NativeSocket socket, void* data, std::size_t size) {
  Received received;
  iovec buffer{data, size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr message{};
  message.msg_iov = &buffer;
  message.msg_iovlen = 1;
  for (;;) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(socket, &message, 0);
    if (n >= 0) {
      received.bytes = static_cast<std::size_t>(n);
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      received.would_block = true;
    } else {
      received.error = last_socket_error();
    }
    return received;
  }
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_TCP && c->cmsg_type == TCP_CM_INQ && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int rest = 0;
      std::memcpy(&rest, CMSG_DATA(c), sizeof rest);
      received.rest = rest > 0 ? 1 : 0;
    }
  }
  return received;
}

}  // namespace orvani
