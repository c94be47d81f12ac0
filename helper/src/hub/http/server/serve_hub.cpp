#include <boost/asio/this_coro.hpp>

#include "hub/http/server/server.h"

namespace orvani::hub {

namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<void> serve_hub(const Routes& routes, asio::any_io_executor workers, ServerOptions options) {
  const tcp::endpoint endpoint(asio::ip::make_address_v4(HUB_ADDRESS), HUB_PORT);
  tcp::acceptor listener = open_listener(co_await asio::this_coro::executor, endpoint);
  co_await accept_connections(listener, routes, std::move(workers), options);
}

}  // namespace orvani::hub
