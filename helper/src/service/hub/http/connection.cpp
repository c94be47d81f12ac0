#include "service/hub/http/connection.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>

#include "service/hub/http/http1_session.h"
#include "service/hub/http/http2_session.h"
#include "service/hub/http/read_buffer.h"

namespace orvani::hub {

namespace asio = boost::asio;
using boost::system::error_code;

PrefaceMatch match_preface(std::string_view received) {
  const std::size_t n = std::min(received.size(), HTTP2_PREFACE.size());
  // "PRI" needs more, "PUT" is Http1, and empty input needs more.
  if (received.substr(0, n) != HTTP2_PREFACE.substr(0, n)) return PrefaceMatch::Http1;
  return n == HTTP2_PREFACE.size() ? PrefaceMatch::Http2 : PrefaceMatch::NeedMore;
}

asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, std::unique_ptr<ConnectionSlot> slot,
                                       const Routes& routes) {
  const ServerOptions& options = slot->table().options();
  error_code ec;
  socket.non_blocking(true, ec);
  ReadBuffer buffer;
  PrefaceMatch match = PrefaceMatch::NeedMore;
  while (match == PrefaceMatch::NeedMore) {
    // The buffer is taken only once the client has sent something.
    co_await socket.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    const std::size_t n = socket.read_some(buffer.prepare(READ_BLOCK), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec) break;  // closed before saying anything useful
    if (buffer.size() == 0) slot->busy_until(slot->table().after(options.request_timeout));
    buffer.commit(n);
    const auto data = buffer.cdata();
    match = match_preface({static_cast<const char*>(data.data()), data.size()});
  }
  if (match == PrefaceMatch::Http2) {
    const auto data = buffer.cdata();
    std::string already_read(static_cast<const char*>(data.data()), data.size());
    buffer.clear();
    buffer.shrink_to_fit();
    ConnectionStrand strand = asio::make_strand(socket.get_executor());
    co_await asio::co_spawn(strand, serve_http2(std::move(socket), strand, std::move(already_read), *slot, routes),
                            asio::use_awaitable);
  } else if (match == PrefaceMatch::Http1) {
    co_await serve_http1(socket, buffer, *slot, routes);
  }
  // Out of the table before the socket closes and its handle can be reused.
  slot->leave();
  socket.close(ec);
}

}  // namespace orvani::hub
