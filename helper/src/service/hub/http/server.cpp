#include "service/hub/http/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/fatal.h"
#include "platform/socket.h"
#include "platform/system_error.h"
#include "service/hub/http/connection.h"
#include "service/hub/http/connection_table.h"
#include "service/hub/http/would_block.h"

namespace orvani::hub {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

std::string listener_failure_text(const tcp::endpoint& endpoint, std::uint32_t os_error) {
  return "error binding to " + endpoint.address().to_string() + ':' + std::to_string(endpoint.port()) +
         ": error creating server listener: " + system_error_text(os_error);
}

tcp::acceptor open_listener(asio::any_io_executor executor, const tcp::endpoint& endpoint) {
  const auto fail = [&](std::uint32_t os_error) { fatal(listener_failure_text(endpoint, os_error), os_error); };
  auto opened = open_listening_socket(endpoint.address().to_v4().to_uint(), endpoint.port());
  if (const OsError* error = error_of(opened)) fail(error->code);
  OwnedSocket native(std::get<NativeSocket>(opened));

  tcp::acceptor listener(executor);
  error_code ec;
  listener.assign(tcp::v4(), native.get(), ec);
  if (ec) fail(static_cast<std::uint32_t>(ec.value()));
  native.release();  // the acceptor owns it now
  listener.local_endpoint(ec);
  if (ec) fail(static_cast<std::uint32_t>(ec.value()));
  return listener;
}

AcceptAction decide_accept(const error_code& accept_error, const error_code& local_address_error) {
  if (!accept_error) return local_address_error ? AcceptAction::DropConnection : AcceptAction::Serve;
  if (would_block(accept_error)) {
    return AcceptAction::WaitReady;
  }
  if (accept_error == asio::error::connection_refused || accept_error == asio::error::connection_reset ||
      accept_error == asio::error::connection_aborted) {
    return AcceptAction::RetryNow;
  }
  return AcceptAction::PauseOneSecond;
}

namespace {

// One accept attempt on the non-blocking `listener`: the connection, owned by
// a socket on `workers` with TCP_NODELAY set, and what decide_accept judges.
struct Accepted {
  tcp::socket socket;
  error_code accept_error;
  error_code local_address_error;
};

Accepted accept_one(NativeSocket listener, const asio::any_io_executor& workers) {
  Accepted result{tcp::socket(workers), {}, {}};
  const auto accepted = accept_pending(listener);
  if (const OsError* error = error_of(accepted)) {
    result.accept_error.assign(static_cast<int>(error->code), boost::system::system_category());
    return result;
  }
  OwnedSocket connection(std::get<NativeSocket>(accepted));
  make_non_inheritable(connection.get());
  result.socket.assign(tcp::v4(), connection.get(), result.local_address_error);
  if (result.local_address_error) return result;
  connection.release();  // the socket object owns it now
  error_code ignored;
  result.socket.set_option(tcp::no_delay(true), ignored);
  result.socket.local_endpoint(result.local_address_error);
  return result;
}

}  // namespace

asio::awaitable<void> accept_connections(tcp::acceptor& listener, const Routes& routes,
                                         asio::any_io_executor workers, ServerOptions options) {
  // The loop waits for readiness with poll and accepts without blocking, on
  // its own thread (nothing else runs on the listener's executor). Asio's
  // overlapped accept is not used: under Wine it stops completing for good
  // after a burst of connections that are reset while still in the backlog.
  // Every wait is bounded so that the executor can be stopped.
  const NativeSocket native = listener.native_handle();
  const auto state = std::make_shared<ServerState>(options);
  ConnectionTable* const table = &state->table;
  const auto interval = table->sweep_interval();
  const int wait_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(interval.count(), 100));
  auto next_sweep = std::chrono::steady_clock::now();
  const auto sweep_when_due = [&] {
    if (const auto now = std::chrono::steady_clock::now(); now >= next_sweep) {
      table->sweep();
      next_sweep = now + interval;
    }
  };
  for (;;) {
    sweep_when_due();
    const auto ready = wait_acceptable(native, wait_ms);
    if (error_of(ready) != nullptr) {
      std::this_thread::sleep_for(std::chrono::seconds(1));  // like any other accept failure
      continue;
    }
    if (!std::get<bool>(ready)) {
      co_await asio::post(listener.get_executor(), asio::use_awaitable);  // lets a stopped executor end the loop
      continue;
    }
    for (bool more = true; more;) {
      sweep_when_due();  // also during a flood of connections
      Accepted accepted = accept_one(native, workers);
      switch (decide_accept(accepted.accept_error, accepted.local_address_error)) {
        case AcceptAction::WaitReady:
          more = false;
          break;
        case AcceptAction::RetryNow:
          break;
        case AcceptAction::PauseOneSecond:
          std::this_thread::sleep_for(std::chrono::seconds(1));
          more = false;
          break;
        case AcceptAction::DropConnection:
          break;  // the socket closes as it goes out of scope
        case AcceptAction::Serve:
          start_connection(std::move(accepted.socket), state, routes);
          break;
      }
    }
  }
}

}  // namespace orvani::hub
