#include "service/hub/http/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "platform/fatal.h"
#include "platform/system_error.h"
#include "service/hub/http/connection.h"
#include "service/hub/http/listener.h"

namespace orvani::hub {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

std::string listener_failure_text(const tcp::endpoint& endpoint, std::uint32_t os_error) {
  return "error binding to " + endpoint.address().to_string() + ':' + std::to_string(endpoint.port()) +
         ": error creating server listener: " + system_error_text(os_error);
}

tcp::acceptor open_listener(asio::any_io_executor executor, const tcp::endpoint& endpoint) {
  const auto fail = [&](std::uint32_t os_error) { fatal(listener_failure_text(endpoint, os_error)); };
  auto opened = open_listening_socket(endpoint.address().to_v4().to_uint(), endpoint.port());
  if (const auto* error = std::get_if<SocketError>(&opened)) fail(*error);
  const NativeSocket native = std::get<NativeSocket>(opened);

  tcp::acceptor listener(executor);
  error_code ec;
  listener.assign(tcp::v4(), native, ec);
  if (ec) {
    close_native_socket(native);
    fail(static_cast<std::uint32_t>(ec.value()));
  }
  listener.local_endpoint(ec);
  if (ec) fail(static_cast<std::uint32_t>(ec.value()));
  return listener;
}

AcceptAction decide_accept(const error_code& accept_error, const error_code& local_address_error) {
  if (!accept_error) return local_address_error ? AcceptAction::drop_connection : AcceptAction::serve;
  if (accept_error == asio::error::would_block || accept_error == asio::error::try_again ||
      accept_error == asio::error::connection_refused || accept_error == asio::error::connection_reset ||
      accept_error == asio::error::connection_aborted) {
    return AcceptAction::retry_now;
  }
  return AcceptAction::pause_1s;
}

asio::awaitable<void> accept_connections(tcp::acceptor& listener, const Routes& routes,
                                         asio::any_io_executor workers) {
  asio::steady_timer pause(listener.get_executor());
  for (;;) {
    error_code accept_error;
    tcp::socket socket = co_await listener.async_accept(workers, asio::redirect_error(asio::use_awaitable, accept_error));
    error_code local_address_error;
    if (!accept_error) {
      make_non_inheritable(socket.native_handle());
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      socket.local_endpoint(local_address_error);
    }
    switch (decide_accept(accept_error, local_address_error)) {
      case AcceptAction::retry_now:
        break;
      case AcceptAction::pause_1s:
        pause.expires_after(std::chrono::seconds(1));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, accept_error));
        break;
      case AcceptAction::drop_connection:
        break;  // the socket closes as it goes out of scope
      case AcceptAction::serve:
        asio::co_spawn(workers, serve_connection(std::move(socket), routes), asio::detached);
        break;
    }
  }
}

}  // namespace orvani::hub
