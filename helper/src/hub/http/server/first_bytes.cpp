#include "hub/http/server/first_bytes.h"

#include <algorithm>
#include <boost/asio/socket_base.hpp>
#include <string>
#include <utility>

#include "hub/http/http1/http1_wire.h"
#include "hub/http/http1/http1_session.h"
#include "hub/http/http2/http2_session.h"
#include "hub/http/connection/read_buffer.h"
#include "hub/http/connection/socket_close.h"
#include "hub/http/connection/would_block.h"

namespace orvani::hub {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// A connection until its first bytes tell HTTP/1 from HTTP/2: no coroutine,
// just this object and the socket's pending wait, with no read buffer until
// the first byte. Owned by the handler of that wait; hands the socket, the
// bytes read and the slot to the session of the protocol it found, or closes
// the connection (leaving the table first) when the client closes or `slot`
// expires before that.
class FirstBytes {
 public:
  FirstBytes(asio::ip::tcp::socket socket, std::unique_ptr<ConnectionSlot> slot, ServerState& state,
             const Routes& routes)
      : socket_(std::move(socket)), slot_(std::move(slot)), state_(state), routes_(routes) {}
  ~FirstBytes() {
    if (!slot_) return;  // handed to a session
    slot_->leave();      // before the handle can be reused
    shutdown_and_close(socket_);
  }
  FirstBytes(const FirstBytes&) = delete;
  FirstBytes& operator=(const FirstBytes&) = delete;

  static void wait(std::unique_ptr<FirstBytes> self) {
    auto& socket = self->socket_;
    socket.async_wait(asio::socket_base::wait_read,
                      [self = std::move(self)](const error_code& ec) mutable { on_readable(std::move(self), ec); });
  }

 private:
  static void on_readable(std::unique_ptr<FirstBytes> self, const error_code& wait_error);
  void hand_to_http1();
  void hand_to_http2();

  asio::ip::tcp::socket socket_;
  ReadBuffer buffer_;
  std::unique_ptr<ConnectionSlot> slot_;  // null once handed to a session
  ServerState& state_;
  const Routes& routes_;
};

void FirstBytes::on_readable(std::unique_ptr<FirstBytes> self, const error_code& wait_error) {
  FirstBytes& c = *self;
  if (wait_error) return;  // `self` closes it
  error_code ec;
  const bool first_byte = c.buffer_.size() == 0;
  // The start of an HTTP/1 head, perhaps: read as the session reads a head.
  const std::size_t n = c.socket_.read_some(c.buffer_.prepare(head_read_size(c.buffer_)), ec);
  if (would_block(ec)) return wait(std::move(self));
  if (ec) return;  // closed before a protocol was told: nothing to answer
  c.buffer_.commit(n);
  if (first_byte) {
    // The head's time starts (or, for HTTP/2, the preface's).
    const Tick now = c.state_.clock.after({});
    c.slot_->receiving_until(now + static_cast<Tick>(c.state_.options().request_timeout.count()), now);
  }
  const auto data = c.buffer_.cdata();
  switch (match_preface({static_cast<const char*>(data.data()), data.size()})) {
    case PrefaceMatch::NeedMore:
      return wait(std::move(self));
    case PrefaceMatch::Http2:
      return c.hand_to_http2();
    case PrefaceMatch::Http1:
      return c.hand_to_http1();
  }
}

void FirstBytes::hand_to_http1() {
  start_http1(std::move(socket_), std::move(buffer_), std::move(slot_), state_, routes_);
}

void FirstBytes::hand_to_http2() {
  const auto data = buffer_.cdata();
  std::string already_read(static_cast<const char*>(data.data()), data.size());
  start_http2(std::move(socket_), std::move(already_read), std::move(slot_), state_, routes_);
}

}  // namespace

PrefaceMatch match_preface(std::string_view received) {
  const std::size_t n = std::min(received.size(), HTTP2_PREFACE.size());
  if (received.substr(0, n) != HTTP2_PREFACE.substr(0, n)) return PrefaceMatch::Http1;
  return n == HTTP2_PREFACE.size() ? PrefaceMatch::Http2 : PrefaceMatch::NeedMore;
}

void start_connection(boost::asio::ip::tcp::socket socket, const std::shared_ptr<ServerState>& state,
                      const Routes& routes) {
  auto slot = std::make_unique<ConnectionSlot>(ServerState::table_of(state), socket.native_handle());
  const Tick now = state->clock.after({});
  if (!state->table.admit(*slot, now + static_cast<Tick>(state->options().idle_timeout.count()), now)) {
    return;  // closed unread
  }
  error_code ignored;
  socket.non_blocking(true, ignored);
  FirstBytes::wait(std::make_unique<FirstBytes>(std::move(socket), std::move(slot), *state, routes));
}

}  // namespace orvani::hub
