/*
 * Opens the listening socket step by step under an owner, so that a failed step closes it on
 * return.
 */
#include "service/hub/http/listener.h"

namespace orvani::hub {

OwnedSocket::~OwnedSocket() {
  if (socket_) close_native_socket(*socket_);
}

NativeSocket OwnedSocket::release() {
  // Needs a socket still held: after one release the optional is empty and must not be read again.
  const NativeSocket socket = *socket_;
  socket_.reset();
  return socket;
}

std::variant<NativeSocket, SocketError> open_listening_socket(std::uint32_t address, std::uint16_t port) {
  auto created = create_stream_socket();
  if (const auto* error = std::get_if<SocketError>(&created)) return *error;
  OwnedSocket socket(std::get<NativeSocket>(created));
  if (auto error = bind_ipv4(socket.get(), address, port)) return *error;
  if (auto error = start_listening(socket.get(), 128)) return *error;
  if (auto error = set_non_blocking(socket.get())) return *error;
  return socket.release();
}

}  // namespace orvani::hub
