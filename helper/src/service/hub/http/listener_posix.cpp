#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "service/hub/http/listener.h"

namespace orvani::hub {
namespace {

class SocketGuard {
 public:
  explicit SocketGuard(int socket) : socket_(socket) {}
  SocketGuard(const SocketGuard&) = delete;
  SocketGuard& operator=(const SocketGuard&) = delete;
  ~SocketGuard() {
    if (socket_ >= 0) ::close(socket_);
  }
  int get() const { return socket_; }
  int release() { return std::exchange(socket_, -1); }

 private:
  int socket_;
};

SocketError last_socket_error() { return static_cast<SocketError>(errno); }

}  // namespace

std::variant<NativeSocket, SocketError> open_listening_socket(std::uint32_t address, std::uint16_t port) {
  const int raw = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (raw < 0) return last_socket_error();
  SocketGuard socket(raw);

  // Linux refuses to bind a port that still has connections in TIME_WAIT
  // unless SO_REUSEADDR is set; it does not let a second listener share the
  // port (unlike SO_REUSEADDR on Windows, which is why the Windows listener
  // sets no option). Without it a restarted server fails for a minute.
  const int reuse = 1;
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) return last_socket_error();

  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(address);
  local.sin_port = htons(port);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return last_socket_error();
  if (::listen(socket.get(), 128) != 0) return last_socket_error();
  int non_blocking = 1;
  if (::ioctl(socket.get(), FIONBIO, &non_blocking) != 0) return last_socket_error();
  return socket.release();
}

std::variant<bool, SocketError> wait_acceptable(NativeSocket listener, int timeout_ms) {
  pollfd entry{listener, POLLIN, 0};
  const int ready = ::poll(&entry, 1, timeout_ms);
  if (ready < 0) return errno == EINTR ? std::variant<bool, SocketError>(false) : last_socket_error();
  return ready > 0;
}

std::variant<NativeSocket, SocketError> accept_pending(NativeSocket listener) {
  const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (accepted < 0) return last_socket_error();
  return accepted;
}

void close_native_socket(NativeSocket socket) { ::close(socket); }

void make_non_inheritable(NativeSocket socket) { ::fcntl(socket, F_SETFD, FD_CLOEXEC); }

}  // namespace orvani::hub
