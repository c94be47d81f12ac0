#pragma once
// One accepted connection: its socket and its slot in the connection table,
// from admission to close, with one owner at a time (the first bytes, then
// the session of its protocol, each taking it by move). It keeps the close
// order, the readiness waits, and the reads and writes that do not wait;
// what the connection does reaches the table only through its Deadlines.
//
// Threads: its owner's, one handler at a time. The slot's expiry action, if
// the owner sets one, runs on the accept loop's thread
// (ConnectionSlot::on_expiry); without one an expired connection is shut
// down at the socket, which ends the owner's pending wait or write.

#include "hub/http/asio_prelude.h"  // before any Asio header

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "hub/http/connection/connection_table.h"
#include "hub/http/connection/deadlines.h"
#include "hub/http/connection/drained_read.h"
#include "hub/http/connection/server_state.h"
#include "hub/http/connection/would_block.h"

namespace orvani::hub {

class Connection {
 public:
  using Socket = boost::asio::ip::tcp::socket;

  // Admits `socket` to the state's table (idle until its first byte) and
  // makes it non-blocking; nothing when the table is full of busy
  // connections (the socket is then closed unread).
  static std::optional<Connection> admit(Socket socket, const std::shared_ptr<ServerState>& state);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&&) = delete;
  // Closes the connection unless it was moved from.
  ~Connection() { close(); }

  ServerState& state() const { return *state_; }
  const ServerOptions& options() const { return state_->options(); }
  Deadlines& deadlines() { return deadlines_; }
  ConnectionSlot& slot() { return *slot_; }
  Socket& socket() { return socket_; }
  bool is_open() const { return !closed_; }

  // Calls `handler(error_code)` once the socket has bytes to read (or has
  // failed), or can take more output. The handler, not this object, holds
  // what must stay alive until then.
  template <class Handler>
  void wait_readable(Handler&& handler) {
    socket_.async_wait(boost::asio::socket_base::wait_read, std::forward<Handler>(handler));
  }
  template <class Handler>
  void wait_writable(Handler&& handler) {
    socket_.async_wait(boost::asio::socket_base::wait_write, std::forward<Handler>(handler));
  }

  // What a waiting session reads a request's first bytes into
  // (read_when_readable): room for a usual request whole, held with the
  // session, so that a waiting connection holds no read buffer.
  static constexpr std::size_t WAITING_READ_SIZE = 512;

  // Calls `handler(error_code, bytes)` once bytes have arrived and been read
  // into `buffer` (at most its size), or the socket has failed or ended
  // (eof). The socket is read at once unless the last read through this
  // call emptied it, in which case the wait needs no new registration with
  // the system's readiness queue, as wait_readable does on every call where
  // readiness is edge-triggered (epoll). `buffer` and what the handler holds
  // must stay alive until then.
  template <class Handler>
  void read_when_readable(const boost::asio::mutable_buffer& buffer, Handler&& handler) {
    async_read_drained(socket_, buffer, std::forward<Handler>(handler));
  }

  // Reads what has arrived, without waiting: would_block(ec) when nothing has.
  std::size_t read_now(const boost::asio::mutable_buffer& buffer, boost::system::error_code& ec) {
    return socket_.read_some(buffer, ec);
  }
  // Writes what the socket takes now, without waiting: 0 and no error when it
  // takes nothing.
  template <class ConstBuffers>
  std::size_t write_now(const ConstBuffers& buffers, boost::system::error_code& ec) {
    const std::size_t written = socket_.write_some(buffers, ec);
    if (!would_block(ec)) return written;
    ec = {};
    return 0;
  }

  // Leaves the table, then half-closes and closes the socket; idempotent.
  // The table first, so that it cannot shut down the handle once the system
  // has given it to another connection; the half-close first, so that a
  // reply already written is not lost to a reset. Errors are ignored.
  void close();

 private:
  Connection(Socket socket, std::unique_ptr<ConnectionSlot> slot, ServerState& state)
      : socket_(std::move(socket)), slot_(std::move(slot)), state_(&state), deadlines_(*slot_, state) {}

  Socket socket_;
  std::unique_ptr<ConnectionSlot> slot_;  // kept alive for the state it shares; null once moved from
  ServerState* state_;
  Deadlines deadlines_;
  bool closed_ = false;
};

}  // namespace orvani::hub
