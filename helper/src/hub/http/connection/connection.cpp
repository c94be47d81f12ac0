#include "hub/http/connection/connection.h"

namespace orvani::hub {

std::optional<Connection> Connection::admit(Socket socket, const std::shared_ptr<ServerState>& state) {
  auto slot = std::make_unique<ConnectionSlot>(ServerState::table_of(state), socket.native_handle());
  Connection connection(std::move(socket), std::move(slot), *state);
  if (!connection.deadlines_.admit()) return std::nullopt;  // closed unread
  boost::system::error_code ignored;
  connection.socket_.non_blocking(true, ignored);
  return connection;
}

Connection::Connection(Connection&& other) noexcept
    : socket_(std::move(other.socket_)),
      slot_(std::move(other.slot_)),
      state_(other.state_),
      deadlines_(other.deadlines_),
      closed_(std::exchange(other.closed_, true)) {}

void Connection::close() {
  if (closed_) return;
  closed_ = true;
  slot_->leave();
  boost::system::error_code ignored;
  socket_.shutdown(Socket::shutdown_send, ignored);
  socket_.close(ignored);
}

}  // namespace orvani::hub
