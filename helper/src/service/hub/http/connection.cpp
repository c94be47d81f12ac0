#include "service/hub/http/connection.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "service/hub/http/http1_session.h"
#include "service/hub/http/http2_session.h"

namespace orvani::hub {

namespace asio = boost::asio;

PrefaceMatch match_preface(std::string_view received) {
  const std::size_t n = std::min(received.size(), HTTP2_PREFACE.size());
  if (received.substr(0, n) != HTTP2_PREFACE.substr(0, n)) return PrefaceMatch::Http1;
  return n == HTTP2_PREFACE.size() ? PrefaceMatch::Http2 : PrefaceMatch::NeedMore;
}

asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, const Routes& routes) {
  boost::beast::flat_buffer buffer;
  PrefaceMatch match = PrefaceMatch::NeedMore;
  while (match == PrefaceMatch::NeedMore) {
    boost::system::error_code ec;
    const std::size_t n =
        co_await socket.async_read_some(buffer.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;  // closed before saying anything useful
    buffer.commit(n);
    const auto data = buffer.cdata();
    match = match_preface({static_cast<const char*>(data.data()), data.size()});
  }
  if (match == PrefaceMatch::Http2) {
    const auto data = buffer.cdata();
    ConnectionStrand strand = asio::make_strand(socket.get_executor());
    // `buffer` outlives the session: this coroutine waits for it.
    co_await asio::co_spawn(
        strand, serve_http2(std::move(socket), strand, {static_cast<const char*>(data.data()), data.size()}, routes),
        asio::use_awaitable);
  } else {
    co_await serve_http1(socket, buffer, routes);
  }
}

}  // namespace orvani::hub
