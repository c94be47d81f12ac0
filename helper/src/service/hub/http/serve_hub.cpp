// Kept apart from server.cpp: it needs EXPECTED_DIGEST, which each executable
// defines for itself, and tests link the server without one.

#include <boost/asio/this_coro.hpp>

#include "service/hub/expected_digest.h"
#include "service/hub/http/server.h"

namespace orvani::hub {

namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<void> serve_hub(asio::any_io_executor workers) {
  static const Routes routes(EXPECTED_DIGEST, HUB_PORT);
  const tcp::endpoint endpoint(asio::ip::make_address_v4(HUB_ADDRESS), HUB_PORT);
  tcp::acceptor listener = open_listener(co_await asio::this_coro::executor, endpoint);
  co_await accept_connections(listener, routes, std::move(workers));
}

}  // namespace orvani::hub
