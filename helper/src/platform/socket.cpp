#include "platform/socket.h"
#include "platform/socket_steps.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

namespace orvani {
namespace {

OsResult<Done> bind_ipv4(NativeSocket socket, std::uint32_t address, std::uint16_t port) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(address);
  local.sin_port = htons(port);
  return bind_address(socket, local);
}

}  // namespace

OwnedSocket::~OwnedSocket() {
  if (socket_) close_native_socket(*socket_);
}

NativeSocket OwnedSocket::release() {
  // Requires a socket still held; emptying the optional then keeps the destructor from closing
  // what the caller now owns.
  const NativeSocket socket = *socket_;
  socket_.reset();
  return socket;
}

OsResult<NativeSocket> open_listening_socket(std::uint32_t address, std::uint16_t port) {
  auto created = create_stream_socket();
  if (const OsError* error = error_of(created)) return *error;
  OwnedSocket socket(std::get<NativeSocket>(created));
  if (const auto bound = bind_ipv4(socket.get(), address, port); const OsError* error = error_of(bound)) {
    return *error;
  }
  if (const auto listening = start_listening(socket.get(), 128); const OsError* error = error_of(listening)) {
    return *error;
  }
  if (const auto switched = set_non_blocking(socket.get()); const OsError* error = error_of(switched)) {
    return *error;
  }
  return socket.release();
}

}  // namespace orvani
