#include "hub/http/server/first_bytes.h"

#include <algorithm>
#include <boost/asio/socket_base.hpp>
#include <string>
#include <utility>

#include "hub/http/http1/http1_wire.h"
#include "hub/http/http1/http1_session.h"
#include "hub/http/http2/http2_session.h"
#include "hub/http/connection/read_buffer.h"
#include "hub/http/connection/connection.h"
#include "hub/http/connection/would_block.h"

namespace orvani::hub {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// A connection until its first bytes tell HTTP/1 from HTTP/2: no coroutine,
// just this object and the socket's pending wait, with no read buffer until
// the first byte. Owned by the handler of that wait; hands the connection and
// the bytes read to the session of the protocol it found, or closes it when
// the client closes or the connection expires before that.
class FirstBytes {
 public:
  FirstBytes(Connection connection, const Routes& routes) : connection_(std::move(connection)), routes_(routes) {}

  static void wait(std::unique_ptr<FirstBytes> self) {
    Connection& connection = self->connection_;
    connection.wait_readable(
        [self = std::move(self)](const error_code& ec) mutable { on_readable(std::move(self), ec); });
  }

 private:
  static void on_readable(std::unique_ptr<FirstBytes> self, const error_code& wait_error);
  void hand_to_http1();
  void hand_to_http2();

  Connection connection_;  // moved to the session that takes it
  ReadBuffer buffer_;
  const Routes& routes_;
};

void FirstBytes::on_readable(std::unique_ptr<FirstBytes> self, const error_code& wait_error) {
  FirstBytes& c = *self;
  if (wait_error) return;  // `self` closes it
  error_code ec;
  const bool first_byte = c.buffer_.size() == 0;
  // The start of an HTTP/1 head, perhaps: read as the session reads a head.
  const std::size_t n = c.connection_.read_now(c.buffer_.prepare(head_read_size(c.buffer_)), ec);
  if (would_block(ec)) return wait(std::move(self));
  if (ec) return;  // closed before a protocol was told: nothing to answer
  c.buffer_.commit(n);
  // The head's time starts (or, for HTTP/2, the preface's).
  if (first_byte) c.connection_.deadlines().receiving();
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

void FirstBytes::hand_to_http1() { start_http1(std::move(connection_), std::move(buffer_), routes_); }

void FirstBytes::hand_to_http2() {
  const auto data = buffer_.cdata();
  std::string already_read(static_cast<const char*>(data.data()), data.size());
  start_http2(std::move(connection_), std::move(already_read), routes_);
}

}  // namespace

PrefaceMatch match_preface(std::string_view received) {
  const std::size_t n = std::min(received.size(), HTTP2_PREFACE.size());
  if (received.substr(0, n) != HTTP2_PREFACE.substr(0, n)) return PrefaceMatch::Http1;
  return n == HTTP2_PREFACE.size() ? PrefaceMatch::Http2 : PrefaceMatch::NeedMore;
}

void start_connection(boost::asio::ip::tcp::socket socket, const std::shared_ptr<ServerState>& state,
                      const Routes& routes) {
  auto connection = Connection::admit(std::move(socket), state);
  if (!connection) return;  // closed unread
  FirstBytes::wait(std::make_unique<FirstBytes>(std::move(*connection), routes));
}

}  // namespace orvani::hub
